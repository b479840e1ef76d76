// File, directory and rectangle helpers of the vision SDK. None of them
// throws or logs.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

namespace qelt {
namespace optiva {

// Directory-entry kinds accepted by ListDirectory (the d_type codes).
inline constexpr int kDirEntryDirectory = 4;
inline constexpr int kDirEntryRegularFile = 8;

// True when the path can be opened for reading (directories included).
bool IsFileExist(const std::string &path);

// True when the path (symbolic links followed) is a directory.
bool IsDirectory(const std::string &path);

// Creates every missing directory of `path`, each with exactly `mode`
// whatever the umask. Failures are silent; test with IsDirectory.
void MakeDirectory(const std::string &path, mode_t mode);

// Appends (dir + "/" + name, name) for every entry of kind `kind`
// (kDirEntryDirectory, kDirEntryRegularFile), in directory order.
// `out` is not cleared; an unreadable directory leaves it unchanged.
void ListDirectory(const std::string &dir, std::vector<std::pair<std::string, std::string>> &out, int kind);

// Intersection of `rect` with `bounds`; (0, 0, 0, 0) when they do not overlap.
template <typename T>
cv::Rect_<T> squeezeRect(const cv::Rect_<T> &rect, const cv::Rect_<T> &bounds) {
    const T left = std::max(rect.x, bounds.x);
    const T top = std::max(rect.y, bounds.y);
    const T width = std::min(rect.x + rect.width, bounds.x + bounds.width) - left;
    const T height = std::min(rect.y + rect.height, bounds.y + bounds.height) - top;
    if (width <= 0 || height <= 0) {
        return cv::Rect_<T>(0, 0, 0, 0);
    }
    return cv::Rect_<T>(left, top, width, height);
}

}  // namespace optiva
}  // namespace qelt

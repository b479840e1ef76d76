// Reading a photograph of an enrolment folder: files and images above a size
// cap are refused before they are decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qelt {
namespace optiva {

// Largest photograph file read (64 MiB).
inline constexpr uint64_t kMaxPhotographBytes = 64ull << 20;
// Largest image decoded: 64 megapixels, announced or decoded.
inline constexpr uint64_t kMaxPhotographPixels = 64ull * 1000 * 1000;

enum class PhotoReadResult { ok, unreadable, tooLarge };

// Width and height a PNG (IHDR) or JPEG (SOF) header announces; false for
// other formats or a header too short to tell.
bool AnnouncedImageSize(const std::vector<uint8_t> &bytes, uint64_t &width, uint64_t &height);

// Decodes a photograph as 8-bit BGR. Never throws; `reason` says why not.
PhotoReadResult ReadPhotograph(const std::string &path, cv::Mat &bgr, std::string &reason);

}  // namespace optiva
}  // namespace qelt

/*
 * POSIX filesystem helpers that test a path, create a directory path one component at a time, and
 * list the entries of one type in a directory; MakeDirectory uses IsDirectory to skip components
 * that already exist.
 */
#include "qelt/optiva/file_utils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace qelt {
namespace optiva {

// True only when the path can be opened for reading, so a file that exists but cannot be read
// gives false.
bool IsFileExist(const std::string &path) {
    std::ifstream in(path);
    return in.good();
}

bool IsDirectory(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode);
}

void MakeDirectory(const std::string &path, mode_t mode) {
    std::string accumulated = (!path.empty() && path[0] == '/') ? "/" : "";
    std::istringstream parts(path);
    std::string component;
    // Each prefix keeps a trailing slash, so "/a//b" tries "/a/" then "/a/b/"; empty components
    // from doubled or trailing slashes are skipped.
    while (std::getline(parts, component, '/')) {
        if (component.empty()) {
            continue;
        }
        accumulated += component;
        accumulated += "/";
        if (IsDirectory(accumulated)) {
            continue;
        }
        // Created without permissions first, then given the mode exactly,
        // so the umask plays no part.
        if (mkdir(accumulated.c_str(), 0) == 0) {
            // A failed mkdir is ignored and later components are still tried; directories that
            // already exist keep their mode.
            chmod(accumulated.c_str(), mode);
        }
    }
}

void ListDirectory(const std::string &dir, std::vector<std::pair<std::string, std::string>> &out, int kind) {
    DIR *handle = opendir(dir.c_str());
    if (handle == nullptr) {
        return;
    }
    while (struct dirent *entry = readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        // Entries without a type code (DT_UNKNOWN) are never listed.
        if (entry->d_type != DT_UNKNOWN && static_cast<int>(entry->d_type) == kind) {
            // out is only appended to and never cleared, and entries keep the order readdir
            // returns them in.
            out.emplace_back(dir + "/" + entry->d_name, entry->d_name);
        }
    }
    closedir(handle);
}

}  // namespace optiva
}  // namespace qelt

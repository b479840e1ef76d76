// Maps a request path onto a file below the document root; not installed.
#pragma once

#include <string>

namespace qelt::net::detail {

struct StaticFile {
    int status = 404;          // 200 when `path` names a readable regular file
    std::string path;          // canonical path of the file
    std::string contentType;
};

// Decodes the encoded request path and resolves it below root. Paths with a
// ".." segment or a NUL byte or a broken escape answer 400; missing files and
// paths that leave the root through a symbolic link answer 404 alike, whether
// or not the target exists. A directory is answered with its home page.
StaticFile ResolveStaticFile(const std::string &root, const std::string &homePage, const std::string &encodedPath);

// Content type for a file name, by extension.
std::string ContentTypeForPath(const std::string &path);

}  // namespace qelt::net::detail

/*
 * Resolves a percent-encoded request path to a regular file under a document root, and picks a
 * content type from the file's extension. ResolveStaticFile decodes and screens the path, joins it
 * to the canonical root, and puts the home page in place of directories and trailing slashes. It
 * then canonicalizes the result, which follows symbolic links, and checks with IsInside that it
 * still lies below the root. Each failure after the syntax checks leaves the default 404 status,
 * and ContentTypeForPath runs only on the accepted canonical path.
 */
#include "static_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "net_util.h"

namespace qelt::net::detail {

namespace fs = std::filesystem;

namespace {
// Compares strings, not path components, so both arguments must already be canonical for the test
// to mean containment.
bool IsInside(const fs::path &root, const fs::path &candidate) {
    const std::string r = root.string();
    const std::string c = candidate.string();
    // The root itself counts as inside.
    if (c == r) {
        return true;
    }
    // A slash is added before the prefix test. Example: root /srv/www gives prefix /srv/www/, so
    // /srv/www2/a fails and /srv/www/a passes. A root already ending in '/' is used as it is.
    const std::string prefix = r.back() == '/' ? r : r + "/";
    return c.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

// Linear scan of a fixed table, matched case-insensitively; an unlisted extension or none at all
// gives application/octet-stream.
std::string ContentTypeForPath(const std::string &path) {
    static const struct {
        const char *ext;
        const char *type;
    } kTypes[] = {
        {"html", "text/html"},       {"htm", "text/html"},         {"css", "text/css"},
        {"js", "application/javascript"}, {"mjs", "application/javascript"}, {"json", "application/json"},
        {"txt", "text/plain"},       {"xml", "application/xml"},   {"svg", "image/svg+xml"},
        {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"bmp", "image/bmp"},         {"webp", "image/webp"},
        {"ico", "image/x-icon"},     {"pdf", "application/pdf"},   {"wasm", "application/wasm"},
        {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
        {"mp4", "video/mp4"},        {"webm", "video/webm"},       {"csv", "text/csv"},
    };
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory name, so /a.d/file has no extension.
    // Example: /x/Page.HTML gives HTML, lowered to html, so text/html.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "application/octet-stream";
    }
    // A trailing dot leaves an empty extension, which matches no entry.
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto &entry : kTypes) {
        if (ext == entry.ext) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

StaticFile ResolveStaticFile(const std::string &root, const std::string &homePage, const std::string &encodedPath) {
    StaticFile result;
    std::string decoded;
    if (!PercentDecode(encodedPath, decoded) || decoded.empty() || decoded.front() != '/' ||
        decoded.find('\0') != std::string::npos) {
        result.status = 400;
        return result;
    }
    // Refuse any ".." segment outright, whatever it would resolve to.
    for (std::size_t start = 0; start <= decoded.size();) {
        // Walks each slash-separated segment, including the empty one after a trailing slash;
        // start equal to the size covers that last segment, and the loop ends once start passes
        // it.
        std::size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        // Only an exact ".." segment matches, so "..." or "..a" are ordinary names. The check runs
        // on decoded text, so an escaped form is caught as well.
        if (decoded.compare(start, end - start, "..") == 0 && end - start == 2) {
            result.status = 400;
            return result;
        }
        start = end + 1;
    }
    std::error_code ec;
    // A root that cannot be canonicalized gives 404, not an error status.
    const fs::path canonicalRoot = fs::canonical(root, ec);
    if (ec) {
        return result;
    }
    // The leading slash is dropped so the join stays relative; joining an absolute path would
    // replace the root.
    std::string relative = decoded.substr(1);
    if (relative.empty() || relative.back() == '/') {
        // Example: "/" or "/docs/" with home page index.html become index.html or docs/index.html.
        relative += homePage;
    }
    fs::path candidate = canonicalRoot / relative;
    // A directory named without a trailing slash also gets its home page.
    if (fs::is_directory(candidate, ec)) {
        candidate /= homePage;
    }
    // Canonicalizing follows symbolic links, so the containment test sees where a link really
    // points.
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec) {
        return result;  // missing, or a dangling link
    }
    if (!IsInside(canonicalRoot, resolved)) {
        return result;  // answered like a missing file: no hint of what exists outside
    }
    // Directories, devices and other non-regular files give 404.
    if (!fs::is_regular_file(resolved, ec)) {
        return result;
    }
    result.status = 200;
    result.path = resolved.string();
    result.contentType = ContentTypeForPath(result.path);
    return result;
}

}  // namespace qelt::net::detail

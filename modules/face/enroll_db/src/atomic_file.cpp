/*
 * Writes a file by first filling a new temporary file beside it through a caller-supplied writer,
 * then syncing and closing it, and only then renaming it over the target and syncing the
 * directory. Any failure removes the temporary, sets a reason and returns false.
 * IsTemporaryFileFor recognises the names TemporaryNameFor produces.
 */
#include "qelt/optiva/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelt {
namespace optiva {

namespace {

// Reads errno when called, so call it straight after the failing system call.
std::string Errno(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Examples: "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/".
std::string DirectoryOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr const char *kTemporaryInfix = ".tmp-";

// The pid separates processes and the counter separates calls within one, e.g. "db.tmp-4121-0".
std::string TemporaryNameFor(const std::string &path) {
    static std::atomic<unsigned> counter{0};
    return path + kTemporaryInfix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// One or more decimal digits.
bool AllDigits(const std::string &text, std::size_t begin, std::size_t end) {
    if (begin >= end) {
        return false;
    }
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

void SyncDirectory(const std::string &dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);  // best effort: the rename itself already happened
        ::close(fd);
    }
}

}  // namespace

// "db" matches "db.tmp-12-3" but not "db.tmp-12-" or "db.tmp-x-3"; an empty target matches
// nothing.
bool IsTemporaryFileFor(const std::string &fileName, const std::string &target) {
    const std::string head = target + kTemporaryInfix;
    if (target.empty() || fileName.compare(0, head.size(), head) != 0) {
        return false;
    }
    const std::size_t dash = fileName.find('-', head.size());
    return dash != std::string::npos && AllDigits(fileName, head.size(), dash) &&
           AllDigits(fileName, dash + 1, fileName.size());
}

bool WriteAll(int fd, const char *data, std::size_t size, std::string &reason) {
    // write may take fewer bytes than asked, so it loops; EINTR retries.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            reason = Errno("write failed");
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool WriteFileAtomically(const std::string &path, const std::function<bool(int, std::string &)> &writer,
                         std::string &reason) {
    if (path.empty()) {
        reason = "no file path";
        return false;
    }
    const std::string tmp = TemporaryNameFor(path);
    // O_EXCL refuses an existing file instead of reusing it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason = Errno(("cannot create " + tmp).c_str());
        return false;
    }
    bool ok = writer(fd, reason);
    if (ok && ::fsync(fd) != 0) {
        reason = Errno("fsync failed");
        ok = false;
    }
    // The fd is always closed; a close error replaces reason only if nothing failed earlier.
    if (::close(fd) != 0 && ok) {
        reason = Errno("close failed");
        ok = false;
    }
    // Rename comes after fsync, so the target never names partly written data.
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        reason = Errno(("cannot rename to " + path).c_str());
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    SyncDirectory(DirectoryOf(path));
    return true;
}

}  // namespace optiva
}  // namespace qelt

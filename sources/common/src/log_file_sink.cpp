#include "qelt/common/log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "qelt/common/logging.h"

namespace qelt {

namespace {

// An existing name is opened without O_CREAT and a missing one is made with
// O_EXCL, so nothing is ever created over a file of someone else's, whatever
// fs.protected_regular says, and an existing file is looked at before any
// byte goes in. O_NONBLOCK keeps a FIFO from holding the open.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int kOpenAttempts = 3;

std::string OpenError(int error) {
    switch (error) {
        case ELOOP:
            return "a symbolic link";
        case EISDIR:
            return "a directory";
        case ENXIO:  // a FIFO without reader, a socket, a device without driver
            return "not a regular file";
        default:
            return std::strerror(error);
    }
}

int OpenWithoutFollowing(const std::string &path) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int fd = ::open(path.c_str(), kOpenFlags);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        const int created = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0666);
        if (created >= 0 || errno != EEXIST) {
            return created;
        }
        // Made by someone else in between: opened as an existing file next.
    }
    return -1;
}

// Why the opened file is not one to write to; empty when it is.
std::string CheckOpened(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return "not a regular file";
    }
    if (info.st_uid != ::geteuid()) {
        return "owned by uid " + std::to_string(info.st_uid);
    }
    // Another name of the file could be another user's way to it.
    if (info.st_nlink != 1) {
        return std::to_string(info.st_nlink) + " hard links";
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::strerror(errno);
    }
    return {};
}

}  // namespace

int OpenOwnLogFile(const std::string &path, std::string &reason) {
    spdlog::details::os::create_dir(spdlog::details::os::dir_name(path));
    const int fd = OpenWithoutFollowing(path);
    if (fd < 0) {
        reason = OpenError(errno);
        return -1;
    }
    reason = CheckOpened(fd);
    if (!reason.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void ReportLogFileProblem(const std::string &text) {
    std::cerr << text << std::endl;
    logging_detail::LogTo(kConsoleLogger, spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION},
                          spdlog::level::warn, "{}", text);
}

std::shared_ptr<OwnRotatingFileSink> OwnRotatingFileSink::Open(const std::string &path, std::size_t maxBytes,
                                                               std::size_t backups, std::string &reason) {
    const int fd = OpenOwnLogFile(path, reason);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<OwnRotatingFileSink>(
        new OwnRotatingFileSink(path, maxBytes, backups, fd, static_cast<std::size_t>(info.st_size)));
}

OwnRotatingFileSink::OwnRotatingFileSink(std::string path, std::size_t maxBytes, std::size_t backups, int fd,
                                         std::size_t size)
    : path(std::move(path)), maxBytes(maxBytes), backups(backups), fd(fd), currentSize(size) {}

OwnRotatingFileSink::~OwnRotatingFileSink() {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::size_t OwnRotatingFileSink::FileSize() const {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        spdlog::throw_spdlog_ex("Failed getting file size from fd", errno);
    }
    return static_cast<std::size_t>(info.st_size);
}

void OwnRotatingFileSink::sink_it_(const spdlog::details::log_msg &msg) {
    if (fd < 0) {
        return;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::size_t newSize = currentSize + formatted.size();
    // spdlog's rule: rotate when this line would pass the limit, unless the
    // file is empty (a full disk leaves it so).
    if (newSize > maxBytes && FileSize() > 0) {
        Rotate();
        if (fd < 0) {
            return;
        }
        newSize = formatted.size();
    }
    const char *data = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            spdlog::throw_spdlog_ex("Failed writing to file " + path, errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    currentSize = newSize;
}

// log.log -> log.1.log -> ... -> log.<backups>.log, then a new log.log. The
// renames move names only: in a sticky folder no other user can put a file of
// theirs under our name, and a backup name that is a link is replaced, not
// followed.
void OwnRotatingFileSink::Rotate() {
    ::close(fd);
    fd = -1;
    std::string renameFailure;
    for (std::size_t i = backups; i > 0 && renameFailure.empty(); --i) {
        const std::string from = spdlog::sinks::rotating_file_sink_mt::calc_filename(path, i - 1);
        const std::string to = spdlog::sinks::rotating_file_sink_mt::calc_filename(path, i);
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            renameFailure = "cannot rename it to " + to + " (" + std::strerror(errno) + ")";
        }
    }
    std::string reason;
    fd = OpenOwnLogFile(path, reason);
    if (fd < 0) {
        Stop(reason);
        return;
    }
    // Emptied even when it could not be moved away, as spdlog does, so that
    // it never grows past the limit.
    if (::ftruncate(fd, 0) != 0) {
        Stop(std::strerror(errno));
        return;
    }
    currentSize = 0;
    if (!renameFailure.empty() && !renameFailureSaid) {
        renameFailureSaid = true;
        ReportLogFileProblem("log file " + path + ": " + renameFailure + ", so it is emptied when full");
    }
}

void OwnRotatingFileSink::Stop(const std::string &reason) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    ReportLogFileProblem("log file " + path + " not used any more (" + reason + "): logging to the console only");
}

}  // namespace qelt

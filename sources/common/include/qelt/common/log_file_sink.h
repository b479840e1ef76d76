// The sink of the file loggers: spdlog's rotating file sink (same size limit,
// backup names and rotation rule), except that it writes only into a regular
// file of this process's own user, reached without a link. The logs lie in
// /tmp, where anyone may have made the file first.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace qelt {

// Opens `path` to append to it, creating it (and its folder, as spdlog did)
// when missing. Returns the descriptor, or -1 with `reason` saying why the
// file cannot be used: an open error, "a symbolic link", "a directory", "not
// a regular file", "owned by uid N" or "N hard links".
int OpenOwnLogFile(const std::string &path, std::string &reason);

// Says `text` on standard error and as a warning on "CONSOLE": what a log file
// problem leaves is the console, so it is said there.
void ReportLogFileProblem(const std::string &text);

class OwnRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The sink on `path`, or nullptr with `reason` set (see OpenOwnLogFile).
    // Like spdlog's with rotate_on_open false: a file already past the limit
    // is rotated by the next message, not now.
    static std::shared_ptr<OwnRotatingFileSink> Open(const std::string &path, std::size_t maxBytes,
                                                     std::size_t backups, std::string &reason);
    ~OwnRotatingFileSink() override;

    OwnRotatingFileSink(const OwnRotatingFileSink &) = delete;
    OwnRotatingFileSink &operator=(const OwnRotatingFileSink &) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override {}  // every line is written through at once

private:
    OwnRotatingFileSink(std::string path, std::size_t maxBytes, std::size_t backups, int fd, std::size_t size);
    std::size_t FileSize() const;
    void Rotate();
    void Stop(const std::string &reason);

    const std::string path;
    const std::size_t maxBytes;
    const std::size_t backups;
    int fd;                    // -1 once the file could not be opened again
    std::size_t currentSize;   // what spdlog estimates: the size at open plus what was written
    bool renameFailureSaid = false;
};

}  // namespace qelt

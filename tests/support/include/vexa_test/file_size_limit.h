// A disk that takes no more, without root: while a FileSizeLimit lives, no
// file of this process grows past `bytes` (RLIMIT_FSIZE). A write past the
// limit fails with EFBIG ("File too large") instead of raising SIGXFSZ, as
// a write to a full disk fails with ENOSPC. Files written meanwhile by
// anything else of the process (the test's log files) fail alike.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace vexa_test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) {
            throw std::runtime_error("getrlimit failed");
        }
        previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
            ::signal(SIGXFSZ, previousHandler);
            throw std::runtime_error("setrlimit failed");
        }
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previousHandler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved{};
    sighandler_t previousHandler = SIG_DFL;
};

}  // namespace vexa_test

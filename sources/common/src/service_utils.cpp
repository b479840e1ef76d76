#include "qelt/common/service_utils.h"

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <stdexcept>

extern char **environ;

namespace qelt {
namespace vexa {

namespace {

const char *const kSubprocessFailed = "Run subprocess commands failed: ";

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it.
// True when it exited with status 0.
bool RunArgv(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void RunSubprocessCall(const std::string &command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error(kSubprocessFailed + command);
    }
}

void TarFile(const std::string &directory, const std::string &archive) {
    std::string parent = directory;
    std::string last = directory;
    const std::size_t cut = directory.find_last_of("/\\");
    if (cut != std::string::npos) {
        parent = directory.substr(0, cut);
        last = directory.substr(cut + 1);
    }
    // "--force-local": an archive name with a colon is a file, never a remote
    // host; "--": the member name is never read as an option.
    const std::vector<std::string> args = {"tar", "--force-local", "-cf", archive, "-C", parent, "--", last};
    if (!RunArgv(args)) {
        std::string shown;
        for (const auto &arg : args) {
            shown += (shown.empty() ? "" : " ") + arg;
        }
        throw std::runtime_error(kSubprocessFailed + shown);
    }
}

std::string ConvertUnixTimestampToPsqlFormat(const std::string &milliseconds) {
    long long ms = 0;
    try {
        ms = std::stoll(milliseconds);
    } catch (const std::exception &e) {
        std::cerr << "convert failed: " << e.what() << std::endl;
        return std::string();
    }
    // Floor division, so times before 1970 keep a fraction in [0, 999].
    long long seconds = ms / 1000;
    long long remainder = ms % 1000;
    if (remainder < 0) {
        remainder += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        std::cerr << "convert failed: time out of range" << std::endl;
        return std::string();
    }
    char buf[64];
    if (std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm) == 0) {
        std::cerr << "convert failed: time out of range" << std::endl;
        return std::string();
    }
    std::ostringstream out;
    out << buf << "." << std::setw(6) << std::setfill('0') << remainder * 1000 << "+00:00";
    return out.str();
}

void KeepLargeBlocksOffTheHeap() {
    // A fixed threshold also turns off glibc's raising of it.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

std::string GetCurrentTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) == nullptr) {
        return "Error: Invalid time";
    }
    char buf[64];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace vexa
}  // namespace qelt

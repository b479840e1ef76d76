#include "qelt/common/service_utils.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <stdexcept>

extern char **environ;

namespace qelt {
namespace vexa {

namespace {

const char *const kSubprocessFailed = "Run subprocess commands failed: ";

struct Pipe {
    int read = -1;
    int write = -1;
    bool Open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read = fds[0];
        write = fds[1];
        return true;
    }
    static void Close(int &fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Pipe() {
        Close(read);
        Close(write);
    }
};

// Writes all of `size` bytes; false with errno set on failure.
bool WriteWhole(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Starts `argv` (looked up in PATH) with `out` and `err` as its standard
// output and error (-1: ours). It gets only its three standard descriptors:
// a program that outlives the daemon (a tar on a slow disk) must not hold
// the daemon's listening socket or a client's connection open, and the
// network library's sockets are not close-on-exec. False with errno set
// when it could not be started.
bool SpawnWithStandardDescriptorsOnly(char *const argv[], int out, int err, pid_t &pid) {
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    if (out >= 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    }
    if (rc == 0 && err >= 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    }
    // After the dups, which it would otherwise undo.
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    if (rc == 0) {
        rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    errno = rc;
    return rc == 0;
}

// Waits for `pid`; true when it exited with 0.
bool ExitedWell(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a run of tar gave: its exit, what it said on standard error (the
// first 4 KiB), and why its output could not be written here.
struct TarRun {
    bool exitedWell = false;
    std::string said;
    std::string writeError;
};

// Runs tar (looked up in PATH) with `args` and writes what it puts on
// standard output to `out`: a write that fails is known here with its
// reason, where tar itself only tells a short write. What tar says on
// standard error is passed on to ours.
TarRun RunTarInto(const std::vector<std::string> &args, int out) {
    TarRun run;
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    Pipe data;
    Pipe errors;
    if (!data.Open() || !errors.Open()) {
        run.writeError = std::string("no pipe for tar: ") + std::strerror(errno);
        return run;
    }
    pid_t pid = 0;
    const bool spawned = SpawnWithStandardDescriptorsOnly(argv.data(), data.write, errors.write, pid);
    Pipe::Close(data.write);
    Pipe::Close(errors.write);
    if (!spawned) {
        return run;
    }
    char buffer[1 << 16];
    while (data.read >= 0 || errors.read >= 0) {
        pollfd fds[2] = {{data.read, POLLIN, 0}, {errors.read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int &fd = i == 0 ? data.read : errors.read;
            if (fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                Pipe::Close(fd);
                continue;
            }
            const auto size = static_cast<std::size_t>(got);
            if (i == 1) {
                std::cerr.write(buffer, got);
                constexpr std::size_t kKept = 4096;
                run.said.append(buffer, std::min(size, kKept - std::min(run.said.size(), kKept)));
            } else if (!WriteWhole(out, buffer, size)) {
                // Nothing more is read: tar stops on its broken pipe.
                run.writeError = std::strerror(errno);
                Pipe::Close(fd);
            }
        }
    }
    run.exitedWell = ExitedWell(pid);
    return run;
}

}  // namespace

void RunSubprocessCall(const std::string &command) {
    // The shell as system() runs it, but with no descriptor of ours beyond
    // the standard three.
    const char *const args[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    if (!SpawnWithStandardDescriptorsOnly(const_cast<char *const *>(args), -1, -1, pid) || !ExitedWell(pid)) {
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
    // tar writes the archive to its standard output, which is written to
    // the file here; "--": the member name is never read as an option.
    const std::vector<std::string> args = {"tar", "-cf", "-", "-C", parent, "--", last};
    std::string shown;
    for (const auto &arg : args) {
        shown += (shown.empty() ? "" : " ") + arg;
    }
    shown += " > " + archive;
    const int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        throw std::runtime_error(kSubprocessFailed + shown + ": " + archive + ": cannot create: " +
                                 std::strerror(errno));
    }
    TarRun run = RunTarInto(args, out);
    if (::close(out) != 0 && run.writeError.empty()) {
        run.writeError = std::strerror(errno);
    }
    if (!run.writeError.empty()) {
        throw std::runtime_error(kSubprocessFailed + shown + ": " + archive + ": write failed: " + run.writeError);
    }
    if (!run.exitedWell) {
        // tar's own lines say why, but for the closing ones that only say
        // that it gave up.
        std::string why;
        std::istringstream lines(run.said);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.rfind("tar: Exiting with failure status", 0) != 0 &&
                line.rfind("tar: Error is not recoverable", 0) != 0) {
                why += (why.empty() ? "" : "; ") + line;
            }
        }
        throw std::runtime_error(kSubprocessFailed + shown + (why.empty() ? "" : ": " + why));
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

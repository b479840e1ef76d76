// A daemon started as a real child process with its own arguments and
// environment; its standard output and error are collected line by line so
// that tests can wait for what it logs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The process environment list, copied below as the base of the child's environment.
extern char **environ;

namespace vexad_test {

using namespace std::chrono_literals;

// Recorded once the child is reaped, by WaitExit or Running.
struct Exit {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // exit status, or the signal
};

// The readers append lines under mutex and notify changed, and every waiter checks its condition
// under that same mutex; whichever method reaps the child first sets exit, which later calls
// return.
class DaemonProcess {
public:
    // The child gets the test's own environment with `environment` set over
    // it and the names in `unset` removed.
    DaemonProcess(const std::string &binary, const std::vector<std::string> &args,
                  const std::map<std::string, std::string> &environment, const std::vector<std::string> &unset = {}) {
        int out[2];
        int err[2];
        // O_CLOEXEC keeps the parent's ends out of the child; dup2 in the spawn actions gives the
        // child descriptors 1 and 2 without that flag.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

        // argv[0] is the binary path; argvText and envText keep the strings alive while
        // posix_spawn reads the pointers.
        std::vector<std::string> argvText{binary};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argvText) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> envText;
        for (char **e = environ; *e != nullptr; ++e) {
            // The name is the text before the first '='; an entry without one is taken whole as
            // its name.
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            // Dropping overridden names keeps them from reaching the child twice.
            bool dropped = environment.count(name) != 0;
            for (const auto &u : unset) {
                dropped = dropped || u == name;
            }
            if (!dropped) {
                envText.push_back(entry);
            }
        }
        for (const auto &[name, value] : environment) {
            envText.push_back(name + "=" + value);
        }
        std::vector<char *> envp;
        for (auto &e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        // posix_spawn does not search PATH, so binary must be a path.
        const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        // Closing the parent's write ends lets each reader reach end-of-file once every copy in
        // the child, or in any process it hands them to, is closed.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) {
            ::close(out[0]);
            ::close(err[0]);
            throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
        }
        // Each reader closes its own read end; both capture this, so the destructor must join them
        // before members go.
        outReader = std::thread([this, fd = out[0]] { Read(fd, stdoutLines); });
        errReader = std::thread([this, fd = err[0]] { Read(fd, stderrLines); });
    }

    ~DaemonProcess() {
        // Sends SIGKILL and reaps the child; the joins then last until both pipes close, which a
        // descendant still holding them can delay.
        Kill(SIGKILL);
        WaitExit(60s);
        outReader.join();
        errReader.join();
    }

    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    void Kill(int signal = SIGTERM) {
        std::lock_guard<std::mutex> lock(mutex);
        // No signal once the child is reaped, since its pid may then belong to another process.
        if (!exit) {
            ::kill(pid, signal);
        }
    }

    // Waits for the process to end (it is reaped here).
    std::optional<Exit> WaitExit(std::chrono::milliseconds limit = 60s) {
        // Holds the mutex only for each check, so the readers go on between the 10 ms polls; with
        // a limit of 0 it still checks once before returning nullopt.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (exit) {
                    return exit;
                }
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    // Without WUNTRACED a stopped child is not reported, so a status that is not
                    // an exit is a signal.
                    exit = WIFEXITED(status) ? Exit{true, WEXITSTATUS(status)} : Exit{false, WTERMSIG(status)};
                    return exit;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    pid_t Pid() const { return pid; }

    // Also reaps: when the child is found ended here, a later WaitExit returns at once.
    bool Running() {
        std::lock_guard<std::mutex> lock(mutex);
        if (exit) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exit = WIFEXITED(status) ? Exit{true, WEXITSTATUS(status)} : Exit{false, WTERMSIG(status)};
            return false;
        }
        return true;
    }

    // Waits until `count` lines of standard output contain `part`.
    bool WaitForOutput(const std::string &part, std::size_t count = 1, std::chrono::milliseconds limit = 60s) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is rechecked after each notify from Read; lines are counted, so a line
        // holding part twice counts once.
        return changed.wait_for(lock, limit, [&] { return CountIn(stdoutLines, part) >= count; });
    }
    // Waits until standard error is closed (the process ended or closed it).
    bool WaitForStderrClosed(std::chrono::milliseconds limit = 60s) {
        std::unique_lock<std::mutex> lock(mutex);
        // Reaching 2 means both readers stored their last partial line, so Stdout and Stderr are
        // complete.
        return changed.wait_for(lock, limit, [&] { return closedStreams >= 2; });
    }

    std::size_t CountOutput(const std::string &part) {
        std::lock_guard<std::mutex> lock(mutex);
        return CountIn(stdoutLines, part);
    }
    std::vector<std::string> Stdout() {
        std::lock_guard<std::mutex> lock(mutex);
        return stdoutLines;
    }
    std::vector<std::string> Stderr() {
        std::lock_guard<std::mutex> lock(mutex);
        return stderrLines;
    }
    // Index of the first output line containing `part`, or -1.
    long IndexOf(const std::string &part) {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < stdoutLines.size(); ++i) {
            if (stdoutLines[i].find(part) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    // All output lines come before all error lines; their relative timing is not kept.
    std::string Transcript() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const auto &l : stdoutLines) {
            text += "out: " + l + "\n";
        }
        for (const auto &l : stderrLines) {
            text += "err: " + l + "\n";
        }
        return text;
    }

private:
    static std::size_t CountIn(const std::vector<std::string> &lines, const std::string &part) {
        std::size_t n = 0;
        for (const auto &l : lines) {
            // The bool adds as 0 or 1.
            n += l.find(part) != std::string::npos;
        }
        return n;
    }

    // Splits the byte stream on newlines; a line without one waits in pending across reads.
    void Read(int fd, std::vector<std::string> &lines) {
        std::string pending;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // An interrupted read is retried; end-of-file or any other error ends the loop.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            // Taken only after read returns, so waiters are not blocked while the pipe is empty.
            std::lock_guard<std::mutex> lock(mutex);
            while ((end = pending.find('\n')) != std::string::npos) {
                lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            changed.notify_all();
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex);
        // A last line without a newline is still kept.
        if (!pending.empty()) {
            lines.push_back(pending);
        }
        ++closedStreams;
        changed.notify_all();
    }

    pid_t pid = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> stdoutLines;
    std::vector<std::string> stderrLines;
    // One per reader that has finished, so 0 to 2.
    int closedStreams = 0;
    // Empty until the child is reaped.
    std::optional<Exit> exit;
    std::thread outReader;
    std::thread errReader;
};

}  // namespace vexad_test

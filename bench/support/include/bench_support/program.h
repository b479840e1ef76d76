// The edges every benchmark program shares: its command line (help, checked
// values), the project's loggers kept quiet while it measures, its temporary
// folders and the exit status of a run that could not go on.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa_bench {

// A decimal whole number from `low` to `high`.
CLI::Validator Whole(long long low, long long high);

// A decimal number from `low` to `high`.
CLI::Validator Real(double low, double high);

// A decimal number above 0, up to `high` (a rate, a length of time).
CLI::Validator AboveZero(double high);

// "0" or "1", for the switches documented as `--name 1`.
CLI::Validator ZeroOrOne();

// Adds --log-level (the project's loggers while measuring) to `app`.
CLI::Option *AddLogLevelOption(CLI::App &app, std::string &level);

// One benchmark program's command line. Its help says what the program
// measures (`about`) and how it is run (`run`); every program takes
// --log-level.
class Program {
public:
    Program(const std::string &name, const std::string &about, const std::string &run);

    CLI::App &app() { return app_; }
    const std::string &logLevel() const { return logLevel_; }

    // Parses the command line. Nothing when the program goes on; else the
    // status to end with: 0 after the help, non-zero after a refused
    // argument, which is named on standard error.
    std::optional<int> Parse(int argc, char **argv);

    // Runs `body` with the loggers made quiet (Quiet) and returns its status;
    // an exception that leaves it is said on standard error and gives 1.
    int Run(const std::function<int()> &body);

private:
    CLI::App app_;
    std::string logLevel_ = "warn";
};

// Creates "CONSOLE", and "CV" and "SYSTEM" without a file, all at `level`:
// the figures are not the console's, nothing is written under /tmp, and no
// library creates the daemon's log files on its own.
void QuietLoggers(const std::string &level);

// Raises the project's loggers to at least `level` ("error", ...) for its
// life, for code whose expected warnings (fixture models, fixture frames)
// would bury the figures; then puts their levels back. Does nothing when
// --log-level asked for more than warnings.
class QuietScope {
public:
    explicit QuietScope(const std::string &level);
    ~QuietScope();
    QuietScope(const QuietScope &) = delete;
    QuietScope &operator=(const QuietScope &) = delete;

private:
    std::vector<std::pair<std::string, int>> saved_;
};

// Says on standard error why the program cannot go on; returns the status
// to end with.
int Failed(const std::string &program, const std::string &why);

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the
// object goes. Throws std::runtime_error, saying why, when none can be made.
class TempDir {
public:
    explicit TempDir(const std::string &prefix);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The throwaway cluster that scripts/with-test-postgres.sh started.
struct TestCluster {
    std::string host, port;
};

// The cluster from the environment; nothing, and a line on standard error
// naming the command to run under, when the program was started without it.
std::optional<TestCluster> FindTestCluster(const std::string &program);

}  // namespace vexa_bench

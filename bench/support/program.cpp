/*
 * Command-line support shared by the bench programs: CLI11 validators for whole numbers, bounded
 * reals and 0/1 flags, and a Program wrapper that adds --log-level, parses, and runs a body so
 * that any std::exception becomes "name: reason" on stderr and status 1. Program::Parse must come
 * before Program::Run, because Run hands the parsed level to QuietLoggers. QuietLoggers records
 * that level in g_requestedLevel, and QuietScope reads it later to decide whether to raise levels
 * for a while. TempDir and FindTestCluster give each program a scratch folder and the test
 * PostgreSQL cluster's host and port.
 */
#include "bench_support/program.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "qelt/common/logging.h"

namespace vexa_bench {

namespace {

const std::vector<std::string> kLogLevels = {"trace", "debug", "info", "warn", "error", "critical", "off"};

// What QuietLoggers was asked for.
spdlog::level::level_enum g_requestedLevel = spdlog::level::warn;

// True only when the text from `from` on is non-empty and all ASCII digits, so a lone "-" checked
// from 1 is rejected, as are "5.0", " 5" and "1e3".
bool AllDigits(const std::string &text, std::size_t from) {
    if (from >= text.size()) {
        return false;
    }
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// A number in (low, high], or [low, high] when `lowIncluded`.
CLI::Validator Number(double low, bool lowIncluded, double high) {
    // The same range text goes both into the error message and into the validator's description,
    // which CLI11 shows in --help.
    const std::string range = (lowIncluded ? "from " + CLI::detail::to_string(low) + " to "
                                           : "above " + CLI::detail::to_string(low) + ", up to ") +
                              CLI::detail::to_string(high);
    return CLI::Validator(
        [low, lowIncluded, high, range](std::string &text) -> std::string {
            char *end = nullptr;
            // errno is cleared so that an ERANGE seen afterwards can only come from this strtod.
            errno = 0;
            const double value = text.empty() ? NAN : std::strtod(text.c_str(), &end);
            // strtod accepts "nan" and stops at trailing characters, so the end pointer must reach
            // the end of the text and NaN is refused separately; "inf" parses and then fails the
            // upper bound.
            if (text.empty() || end != text.c_str() + text.size() || std::isnan(value)) {
                return "'" + text + "' is not a number";
            }
            // With AboveZero(1), "0" fails here while "0.5" and "1" pass; with Real(0, 1), "0"
            // passes.
            const bool aboveLow = lowIncluded ? value >= low : value > low;
            if (errno == ERANGE || !aboveLow || value > high) {
                return text + " is out of range: " + range;
            }
            return {};
        },
        "NUMBER " + range);
}

}  // namespace

CLI::Validator Whole(long long low, long long high) {
    const std::string range = "from " + std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string &text) -> std::string {
            const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
            // An optional single leading sign is skipped before the digit check, so "+7" and "-3"
            // reach strtoll but "--3" and "" do not.
            if (!AllDigits(text, sign ? 1 : 0)) {
                return "'" + text + "' is not a whole number";
            }
            errno = 0;
            const long long value = std::strtoll(text.c_str(), nullptr, 10);
            // A value of more digits than long long holds, such as twenty nines, sets ERANGE and
            // is reported as out of range rather than as not a number.
            if (errno == ERANGE || value < low || value > high) {
                return text + " is out of range: " + range;
            }
            return {};
        },
        "INT " + range);
}

CLI::Validator Real(double low, double high) { return Number(low, true, high); }

CLI::Validator AboveZero(double high) { return Number(0, false, high); }

// Only the exact strings "0" and "1" pass, so "00", "true" and " 1" are rejected.
CLI::Validator ZeroOrOne() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            return text == "0" || text == "1" ? std::string() : "'" + text + "' is neither 0 nor 1";
        },
        "0 or 1");
}

CLI::Option *AddLogLevelOption(CLI::App &app, std::string &level) {
    // capture_default_str puts the variable's value at the time of the call into --help as the
    // default, so `level` must already hold it.
    return app.add_option("--log-level", level, "level of the project's loggers while measuring")
        ->check(CLI::IsMember(kLogLevels))
        ->capture_default_str();
}

// CLI11 takes the description first and the name second, so `about` becomes the help text and
// `name` the program name used in failure messages.
Program::Program(const std::string &name, const std::string &about, const std::string &run) : app_(about, name) {
    app_.footer("Run: " + run);
    AddLogLevelOption(app_, logLevel_);
    // The program's name first: its output is often one of several.
    app_.failure_message([](const CLI::App *app, const CLI::Error &e) {
        return app->get_name() + ": " + CLI::FailureMessage::simple(app, e);
    });
}

// Returns an exit status when parsing ends the run, as for errors or --help, which CLI11 reports
// through ParseError with status 0; nullopt means the caller goes on.
std::optional<int> Program::Parse(int argc, char **argv) {
    try {
        app_.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app_.exit(e);
    }
    return std::nullopt;
}

// The loggers are quieted inside the try, so a failure there is reported like a failure of the
// body.
int Program::Run(const std::function<int()> &body) {
    try {
        QuietLoggers(logLevel_);
        return body();
    } catch (const std::exception &e) {
        return Failed(app_.get_name(), e.what());
    }
}

void QuietLoggers(const std::string &level) {
    // Both loggers are registered empty when they are missing, so the level calls below find them
    // by name.
    for (const char *name : {qelt::kCvLogger, qelt::kSystemLogger}) {
        if (!spdlog::get(name)) {
            spdlog::register_logger(std::make_shared<spdlog::logger>(name));
        }
    }
    // Makes "CONSOLE" as the daemon has it; "CV" exists, so no file is made.
    qelt::InitCvLogger("");
    qelt::LogSetLevel(qelt::kCvLogger, level);
    qelt::LogSetLevel(qelt::kSystemLogger, level);
    // The recorded level is what QuietScope later checks; the level text has already passed the
    // IsMember check on --log-level.
    g_requestedLevel = spdlog::level::from_str(level);
}

QuietScope::QuietScope(const std::string &level) {
    // When trace, debug or info was asked for, the scope changes nothing and saved_ stays empty,
    // so the destructor restores nothing.
    if (g_requestedLevel < spdlog::level::warn) {
        return;
    }
    const auto wanted = spdlog::level::from_str(level);
    for (const char *name : {qelt::kConsoleLogger, qelt::kCvLogger, qelt::kSystemLogger}) {
        if (auto logger = spdlog::get(name)) {
            saved_.emplace_back(name, logger->level());
            // max never lowers a logger's level: a logger already at error stays at error under a
            // "warn" scope.
            logger->set_level(std::max(logger->level(), wanted));
        }
    }
}

QuietScope::~QuietScope() {
    for (const auto &[name, level] : saved_) {
        // Each saved logger is looked up again by name; one removed from the registry in the
        // meantime is skipped.
        if (auto logger = spdlog::get(name)) {
            logger->set_level(static_cast<spdlog::level::level_enum>(level));
        }
    }
}

// Returns 1 so that callers can write `return Failed(...)`.
int Failed(const std::string &program, const std::string &why) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 1;
}

TempDir::TempDir(const std::string &prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        const char *variable = std::getenv("TMPDIR");
        throw std::runtime_error("no temporary folder (TMPDIR=" + std::string(variable ? variable : "") +
                                 "): " + ec.message());
    }
    // mkdtemp replaces the trailing XXXXXX of the buffer in place, which is why `pattern` holds
    // the created folder's name afterwards.
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create the folder " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are swallowed so that the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

std::optional<TestCluster> FindTestCluster(const std::string &program) {
    const char *host = std::getenv("VEXA_TEST_PGHOST");
    const char *port = std::getenv("VEXA_TEST_PGPORT");
    // Both variables must be set and non-empty; otherwise the reason is printed and nullopt tells
    // the caller to stop.
    if (!host || !*host || !port || !*port) {
        Failed(program, "no PostgreSQL cluster (VEXA_TEST_PGHOST and VEXA_TEST_PGPORT are unset): "
                        "run it under scripts/with-test-postgres.sh");
        return std::nullopt;
    }
    return TestCluster{host, port};
}

}  // namespace vexa_bench

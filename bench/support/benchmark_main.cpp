/*
 * Runs a Google Benchmark program: CLI11 takes only --log-level and passes every other argument
 * on, CheckLibraryFlag refuses values the library would take badly, and the rest is rebuilt into
 * an argv for benchmark::Initialize. The benchmarks then run, followed by an optional afterRun
 * step. g_failed is the state shared with FailBenchmark; it is checked only after Shutdown, so a
 * failure anywhere in the run gives status 1.
 */
#include "bench_support/benchmark_main.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support/program.h"

namespace vexa_bench {

namespace {

// For the help printer, which Google Benchmark calls without an argument.
std::string g_about;
// Set by FailBenchmark or by an exception from the run or afterRun; never cleared.
std::atomic<bool> g_failed{false};

void PrintHelp() {
    std::printf("%s\n\n"
                "Options of this program:\n"
                "  -h, --help               this help\n"
                "  --log-level=LEVEL        level of the project's loggers while measuring: trace, debug,\n"
                "                           info, warn (the default), error, critical or off\n\n"
                "Google Benchmark's options:\n",
                g_about.c_str());
    benchmark::PrintDefaultHelp();
}

// Values that Google Benchmark 1.7 takes without a word of refusal: a
// negative repetition count aborts the program, and an unknown format or
// unit prints the help and exits with 0.
std::string CheckLibraryFlag(const std::string &argument) {
    struct Choice {
        std::string flag;
        std::vector<std::string> values;
    };
    static const std::vector<Choice> kChoices = {
        {"--benchmark_format=", {"console", "json", "csv"}},
        {"--benchmark_out_format=", {"console", "json", "csv"}},
        {"--benchmark_time_unit=", {"ns", "us", "ms", "s"}},
    };
    for (const Choice &choice : kChoices) {
        // A prefix test: rfind at position 0 matches only at the start.
        if (argument.rfind(choice.flag, 0) != 0) {
            continue;
        }
        const std::string value = argument.substr(choice.flag.size());
        for (const std::string &allowed : choice.values) {
            if (value == allowed) {
                return {};
            }
        }
        // For example, "--benchmark_format=xml" gives "--benchmark_format=xml: 'xml' is not one of
        // console, json, csv".
        return argument + ": '" + value + "' is not one of " + CLI::detail::join(choice.values, ", ");
    }
    const std::string repetitions = "--benchmark_repetitions=";
    // The size test keeps the index in range; a bare "--benchmark_repetitions=" passes through
    // unchecked.
    if (argument.rfind(repetitions, 0) == 0 && argument.size() > repetitions.size() &&
        argument[repetitions.size()] == '-') {
        return argument + ": the count is negative";
    }
    return {};
}

}  // namespace

void FailBenchmark(benchmark::State &state, const std::string &why) {
    g_failed = true;
    state.SkipWithError(why.c_str());
}

int BenchmarkMain(int argc, char **argv, const std::string &about, const std::string &run,
                  const std::function<void()> &afterRun) {
    const std::string name = std::filesystem::path(argc > 0 ? argv[0] : "benchmark").filename().string();
    g_about = about + "\n\nRun: " + run;

    // Only --log-level is ours; the rest, help included, is the library's.
    CLI::App app{about, name};
    // With no arguments this removes CLI11's help flag, so -h and --help stay in remaining() for
    // the library.
    app.set_help_flag();
    app.allow_extras();
    std::string logLevel = "warn";
    AddLogLevelOption(app, logLevel);
    app.failure_message([](const CLI::App *self, const CLI::Error &e) {
        return self->get_name() + ": " + e.what() + "\nRun with --help for more information.\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }

    std::vector<std::string> rest = app.remaining();
    for (std::string &argument : rest) {
        // -h is turned into --help, so Initialize shows PrintHelp.
        if (argument == "-h") {
            argument = "--help";
        }
        const std::string refusal = CheckLibraryFlag(argument);
        if (!refusal.empty()) {
            return Failed(name, refusal);
        }
    }
    // argv[0] goes first because Initialize skips index 0. The pointers point into `rest`, which
    // must outlive Initialize.
    std::vector<char *> flags{argv[0]};
    for (std::string &argument : rest) {
        flags.push_back(argument.data());
    }
    int count = static_cast<int>(flags.size());
    // The terminating null is not counted in `count`.
    flags.push_back(nullptr);
    // Initialize removes the flags it knows and lowers `count`, so anything left over is
    // unrecognised.
    benchmark::Initialize(&count, flags.data(), PrintHelp);
    if (benchmark::ReportUnrecognizedArguments(count, flags.data())) {
        return 1;
    }

    QuietLoggers(logLevel);
    std::size_t ran = 0;
    // Catching here means afterRun still runs and Shutdown is still reached after a throwing run.
    const auto guarded = [&](const std::function<void()> &step) {
        try {
            step();
        } catch (const std::exception &e) {
            g_failed = true;
            Failed(name, e.what());
        }
    };
    guarded([&] { ran = benchmark::RunSpecifiedBenchmarks(); });
    if (afterRun) {
        guarded(afterRun);
    }
    benchmark::Shutdown();
    if (g_failed) {
        return 1;
    }
    // This is checked only after g_failed, so a failed run reports its error rather than an empty
    // filter.
    if (ran == 0) {
        return Failed(name, "no benchmark matches --benchmark_filter");
    }
    return 0;
}

}  // namespace vexa_bench

// main() of the Google Benchmark programs: the library's own flags and help,
// plus -h, --log-level and the program's own lines in the help. Fixtures are
// made by the benchmarks that use them, so that --help makes none.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace vexa_bench {

// Parses the flags, runs the benchmarks they select, then `afterRun` (a
// summary, a clean-up) whenever the run started. The help says what the
// program measures (`about`) and how it is run (`run`). Returns the exit status:
// non-zero for a refused flag, a filter that selects nothing, a benchmark
// that failed (FailBenchmark) or an exception that left one.
int BenchmarkMain(int argc, char **argv, const std::string &about, const std::string &run,
                  const std::function<void()> &afterRun = {});

// Stops `state`'s benchmark with `why` and makes the program's status
// non-zero.
void FailBenchmark(benchmark::State &state, const std::string &why);

// The program's one `T`, made by its default constructor at the first
// benchmark that asks for it and kept until the program ends (its destructor
// removes what it made). Nothing, and that benchmark failed with the reason,
// when the constructor threw; later benchmarks fail the same way.
template <typename T>
T *SharedFixture(benchmark::State &state) {
    static std::unique_ptr<T> made;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        try {
            made = std::make_unique<T>();
        } catch (const std::exception &e) {
            failure = e.what();
        }
    }
    if (!made) {
        FailBenchmark(state, failure);
    }
    return made.get();
}

}  // namespace vexa_bench

#define VEXA_BENCHMARK_MAIN(about, run)                                                            \
    int main(int argc, char **argv) { return ::vexa_bench::BenchmarkMain(argc, argv, about, run); }

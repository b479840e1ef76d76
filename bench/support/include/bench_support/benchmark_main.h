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

namespace detail {
template <typename T>
struct FixtureSlot {
    static inline std::unique_ptr<T> made;
    static inline std::string failure;
    static inline bool tried = false;
};
}  // namespace detail

// The program's one `T`, made by its default constructor at the first
// benchmark that asks for it and kept until DropFixture or the end of the
// program (its destructor removes what it made). Nothing, and that benchmark
// failed with the reason, when the constructor threw; later benchmarks fail
// the same way.
template <typename T>
T *SharedFixture(benchmark::State &state) {
    using Slot = detail::FixtureSlot<T>;
    if (!Slot::tried) {
        Slot::tried = true;
        try {
            Slot::made = std::make_unique<T>();
        } catch (const std::exception &e) {
            Slot::failure = e.what();
            // libpq's and pqxx's texts end in a line break.
            Slot::failure.erase(Slot::failure.find_last_not_of(" \t\r\n") + 1);
        }
    }
    if (!Slot::made) {
        FailBenchmark(state, Slot::failure);
    }
    return Slot::made.get();
}

// The `T` a benchmark made, or nothing.
template <typename T>
T *MadeFixture() {
    return detail::FixtureSlot<T>::made.get();
}

// Removes the `T` a benchmark made, from an afterRun step, while what its
// destructor needs (a server, the loggers) still works.
template <typename T>
void DropFixture() {
    detail::FixtureSlot<T>::made.reset();
}

}  // namespace vexa_bench

#define VEXA_BENCHMARK_MAIN(about, run)                                                            \
    int main(int argc, char **argv) { return ::vexa_bench::BenchmarkMain(argc, argv, about, run); }

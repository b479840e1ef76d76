// Face store against COPY: writing 10,000 face rows and reading 100,000 back
// with their 512-value embeddings parsed. Needs the throwaway cluster:
//   scripts/with-test-postgres.sh build/bench/psql/psql_bench
// The store is made by the first benchmark that runs and dropped after the
// summary.
#include "../support/pg_bench.h"
#include "bench_support/benchmark_main.h"
#include "bench_support/program.h"
#include "qelt/psql/face_psql_manager.h"

#include <benchmark/benchmark.h>
#include <pqxx/pqxx>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using qelt::optiva::ObjectIDs;
using Records = std::vector<std::shared_ptr<ObjectIDs>>;

// A multiple of kInsertRows: FillForReading copies the same 10,000 records ten times to reach
// 100,000 rows.
constexpr std::size_t kInsertRows = 10000;
constexpr std::size_t kReadRows = 100000;
constexpr std::size_t kEmbedSize = 512;

// The fixed seed 11 gives the same embeddings on every run. Each vector is drawn from a standard
// normal and divided by its Euclidean norm, so it has unit length. Only embed is set; the other
// fields keep their ObjectIDs defaults.
Records MakeRecords(std::size_t n) {
    std::mt19937 gen(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Records records;
    records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto rec = std::make_shared<ObjectIDs>();
        rec->embed.resize(kEmbedSize);
        float norm = 0;
        for (auto &v : rec->embed) {
            v = normal(gen);
            norm += v * v;
        }
        for (auto &v : rec->embed) {
            v /= std::sqrt(norm);
        }
        records.push_back(rec);
    }
    return records;
}

// The columns and texts the store writes for these records, as COPY rows.
void CopyRecords(pqxx::connection &conn, const Records &records) {
    // One transaction per call. stream_to writes through COPY FROM STDIN, so columns not listed
    // take their table defaults. Rows become visible only at commit, and an exception before
    // commit leaves nothing written.
    pqxx::work tx(conn);
    pqxx::stream_to out(tx, "vx_face_db",
                        std::vector<std::string>{"embed", "is_verified", "is_valid_embed", "blurness", "mask", "roll",
                                                 "pitch", "yaw"});
    for (const auto &rec : records) {
        // Each embedding becomes bracketed, comma-separated text, with AppendStreamFloat
        // formatting each value.
        std::string embed = "[";
        for (std::size_t i = 0; i < rec->embed.size(); ++i) {
            if (i) {
                embed += ", ";
            }
            qelt::vexa::AppendStreamFloat(embed, rec->embed[i]);
        }
        embed += "]";
        // Every row gets the same fixed values for the seven other columns.
        out << std::make_tuple(embed, std::string("f"), std::string("t"), std::string("-1"),
                               std::string("{\"confidence\":0.0,\"val\":\"none\"}"), std::string("0"),
                               std::string("0"), std::string("0"));
    }
    out.complete();
    tx.commit();
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr const char *kName = "psql_bench";

// Throwing here makes constructing Bench fail before any store is made.
vexa_bench::TestCluster ClusterOrThrow() {
    const auto cluster = vexa_bench::FindTestCluster(kName);
    if (!cluster) throw std::runtime_error("no PostgreSQL cluster: run under scripts/with-test-postgres.sh");
    return *cluster;
}

// The bench's own store and the rows it writes; the store is dropped with it.
struct Bench {
    // Members are initialized in declaration order: cluster, then the store named with this
    // process id so that concurrent runs do not collide, then the manager opened on it. Each uses
    // the one before, so they must keep this order. Each timing stays 0 until its benchmark
    // finishes its loop.
    const vexa_bench::TestCluster cluster = ClusterOrThrow();
    const vexa_bench::OwnStore own{kName, cluster.host, cluster.port, "vxbench_" + std::to_string(getpid())};
    const std::unique_ptr<qelt::vexa::FacePsqlManager> store = vexa_bench::OpenStore(own.env());
    Records records = MakeRecords(kInsertRows);
    bool filledForReading = false;
    double storeInsertMs = 0, copyInsertMs = 0, storeReadMs = 0, copyReadMs = 0;

    std::string ServiceText() const { return own.env().Service(); }
    // A new connection for each statement. nontransaction runs TRUNCATE and VACUUM outside a
    // transaction block, which PostgreSQL requires for VACUUM.
    void Exec(const std::string &sql) {
        pqxx::connection c(ServiceText());
        pqxx::nontransaction tx(c, "");
        tx.exec(sql);
    }
};

// Runs `body` on the bench, made by the first benchmark that runs; a failed
// statement fails the benchmark.
template <typename Body>
void Run(benchmark::State &state, Body &&body) {
    // On null, the body is skipped and the benchmark does no work.
    Bench *bench = vexa_bench::SharedFixture<Bench>(state);
    if (!bench) return;
    try {
        body(*bench);
    } catch (const std::exception &e) {
        // Any std::exception from the body, pqxx errors included, fails only this benchmark, with
        // the trimmed message.
        vexa_bench::FailBenchmark(state, vexa_bench::Trimmed(e.what()));
    }
}

// With timing paused, each iteration truncates the table and resets every uid to 0. So every
// iteration gives Insert the same 10,000 records in the same state, writing into an empty table.
void BM_InsertThroughStore(benchmark::State &state) {
    Run(state, [&](Bench &g) {
        double total = 0;
        for (auto _ : state) {
            state.PauseTiming();
            g.Exec("TRUNCATE vx_face_db");
            for (auto &rec : g.records) {
                rec->uid = 0;
            }
            state.ResumeTiming();
            // Measured by hand as well as by the library's timer, to get milliseconds per
            // iteration for Summary.
            const auto t0 = std::chrono::steady_clock::now();
            g.store->Insert(g.records);
            total += Ms(std::chrono::steady_clock::now() - t0);
        }
        // The mean over the iterations; with Iterations(3) this is the mean of three inserts.
        g.storeInsertMs = total / static_cast<double>(state.iterations());
        // Reported as rows per second: iterations times 10,000.
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kInsertRows));
    });
}

void BM_InsertWithCopy(benchmark::State &state) {
    Run(state, [&](Bench &g) {
        // Opened once outside the loop, so connecting is not part of any timed iteration.
        pqxx::connection conn(g.ServiceText());
        double total = 0;
        for (auto _ : state) {
            state.PauseTiming();
            g.Exec("TRUNCATE vx_face_db");
            state.ResumeTiming();
            const auto t0 = std::chrono::steady_clock::now();
            CopyRecords(conn, g.records);
            total += Ms(std::chrono::steady_clock::now() - t0);
        }
        g.copyInsertMs = total / static_cast<double>(state.iterations());
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kInsertRows));
    });
}

// Runs once per Bench and is shared by both read benchmarks. It is registered after both insert
// benchmarks, which truncate the table. Ten COPY transactions of 10,000 rows each give 100,000
// rows, then VACUUM ANALYZE, so both reads start from the same table.
void FillForReading(Bench &g) {
    if (g.filledForReading) {
        return;
    }
    g.Exec("TRUNCATE vx_face_db");
    pqxx::connection conn(g.ServiceText());
    for (std::size_t done = 0; done < kReadRows; done += kInsertRows) {
        CopyRecords(conn, g.records);
    }
    g.Exec("VACUUM ANALYZE vx_face_db");
    g.filledForReading = true;
}

void BM_ReadThroughStore(benchmark::State &state) {
    Run(state, [&](Bench &g) {
        FillForReading(g);
        double total = 0;
        for (auto _ : state) {
            Records out;
            const auto t0 = std::chrono::steady_clock::now();
            // Expected to return all 100,000 rows with their embeddings parsed.
            g.store->Select({}, "", out);
            total += Ms(std::chrono::steady_clock::now() - t0);
            // The size test comes first, so back() is reached only when out holds 100,000 records,
            // never when it is empty.
            if (out.size() != kReadRows || out.back()->embed.size() != kEmbedSize) {
                vexa_bench::FailBenchmark(state, "unexpected rows: " + std::to_string(out.size()));
                return;
            }
            // Clearing with timing paused keeps freeing 100,000 records out of the measured time.
            state.PauseTiming();
            out.clear();
            state.ResumeTiming();
        }
        g.storeReadMs = total / static_cast<double>(state.iterations());
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadRows));
    });
}

void BM_ReadWithCopy(benchmark::State &state) {
    Run(state, [&](Bench &g) {
        FillForReading(g);
        pqxx::connection conn(g.ServiceText());
        double total = 0;
        for (auto _ : state) {
            std::vector<std::string> lines;
            const auto t0 = std::chrono::steady_clock::now();
            {
                pqxx::work tx(conn);
                // Reads the whole table through COPY TO STDOUT as raw lines, with no parsing. The
                // transaction closes inside the timed span.
                pqxx::stream_from in(tx, "vx_face_db");
                std::string line;
                while (in.get_raw_line(line)) {
                    lines.push_back(std::move(line));
                }
                in.complete();
                tx.commit();
            }
            total += Ms(std::chrono::steady_clock::now() - t0);
            if (lines.size() != kReadRows) {
                vexa_bench::FailBenchmark(state, "unexpected rows: " + std::to_string(lines.size()));
                return;
            }
            state.PauseTiming();
            lines.clear();
            state.ResumeTiming();
        }
        g.copyReadMs = total / static_cast<double>(state.iterations());
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadRows));
    });
}

// The ratios of the benchmarks that ran, then the store goes.
void Summary() {
    // Null when no benchmark made the Bench. A ratio is printed only when both of its benchmarks
    // recorded a time. DropFixture comes last because it destroys the Bench that the values are
    // read from.
    const Bench *made = vexa_bench::MadeFixture<Bench>();
    if (!made) {
        return;
    }
    const Bench &bench = *made;
    if (bench.storeInsertMs > 0 && bench.copyInsertMs > 0) {
        std::printf("insert: store %.0f ms, COPY %.0f ms, store/COPY = %.2f\n", bench.storeInsertMs,
                    bench.copyInsertMs, bench.storeInsertMs / bench.copyInsertMs);
    }
    if (bench.storeReadMs > 0 && bench.copyReadMs > 0) {
        std::printf("read:   store %.0f ms, COPY %.0f ms, store/COPY = %.2f\n", bench.storeReadMs, bench.copyReadMs,
                    bench.storeReadMs / bench.copyReadMs);
    }
    vexa_bench::DropFixture<Bench>();
}

}  // namespace

int main(int argc, char **argv) {
    // Registered in this order: inserts first, then reads, which fill the table themselves. Fixed
    // iteration counts keep each run to a few passes over the large data.
    benchmark::RegisterBenchmark("InsertThroughStore/10000", BM_InsertThroughStore)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("InsertWithCopy/10000", BM_InsertWithCopy)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReadThroughStore/100000", BM_ReadThroughStore)
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReadWithCopy/100000", BM_ReadWithCopy)->Iterations(2)->Unit(benchmark::kMillisecond);
    return vexa_bench::BenchmarkMain(
        argc, argv,
        "The face store against COPY: 10,000 face rows written through FacePsqlManager::Insert against COPY\n"
        "FROM STDIN of the same rows, and 100,000 read back with their 512-value embeddings parsed (Select)\n"
        "against COPY TO STDOUT; the ratios follow the table. Its database is its own, dropped afterwards.",
        "scripts/with-test-postgres.sh build/bench/psql/psql_bench [options]", Summary);
}

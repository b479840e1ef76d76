// Face store against COPY: writing 10,000 face rows and reading 100,000 back
// with their 512-value embeddings parsed. Needs the throwaway cluster:
//   scripts/with-test-postgres.sh build/bench/psql/psql_bench
#include "qelt/common/logging.h"
#include "qelt/psql/face_psql_manager.h"

#include <benchmark/benchmark.h>
#include <pqxx/pqxx>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using qelt::optiva::ObjectIDs;
using Records = std::vector<std::shared_ptr<ObjectIDs>>;

constexpr std::size_t kInsertRows = 10000;
constexpr std::size_t kReadRows = 100000;
constexpr std::size_t kEmbedSize = 512;

struct Bench {
    std::string host;
    std::string port;
    std::string role;
    std::string db;
    qelt::vexa::FacePsqlManager store;
    Records records;
    double storeInsertMs = 0, copyInsertMs = 0, storeReadMs = 0, copyReadMs = 0;

    std::string AdminText(const std::string &dbname) const {
        return "dbname=" + dbname + " user=postgres host=" + host + " port=" + port;
    }
    std::string ServiceText() const { return "dbname=" + db + " user=" + role + " host=" + host + " port=" + port; }
    void Exec(const std::string &sql) {
        pqxx::connection c(ServiceText());
        pqxx::nontransaction tx(c, "");
        tx.exec(sql);
    }
};

Bench *g = nullptr;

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
    pqxx::work tx(conn);
    pqxx::stream_to out(tx, "vx_face_db",
                        std::vector<std::string>{"embed", "is_verified", "is_valid_embed", "blurness", "mask", "roll",
                                                 "pitch", "yaw"});
    for (const auto &rec : records) {
        std::string embed = "[";
        for (std::size_t i = 0; i < rec->embed.size(); ++i) {
            if (i) {
                embed += ", ";
            }
            qelt::vexa::AppendStreamFloat(embed, rec->embed[i]);
        }
        embed += "]";
        out << std::make_tuple(embed, std::string("f"), std::string("t"), std::string("-1"),
                               std::string("{\"confidence\":0.0,\"val\":\"none\"}"), std::string("0"),
                               std::string("0"), std::string("0"));
    }
    out.complete();
    tx.commit();
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_InsertThroughStore(benchmark::State &state) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g->Exec("TRUNCATE vx_face_db");
        for (auto &rec : g->records) {
            rec->uid = 0;
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        g->store.Insert(g->records);
        total += Ms(std::chrono::steady_clock::now() - t0);
    }
    g->storeInsertMs = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kInsertRows));
}

void BM_InsertWithCopy(benchmark::State &state) {
    pqxx::connection conn(g->ServiceText());
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g->Exec("TRUNCATE vx_face_db");
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        CopyRecords(conn, g->records);
        total += Ms(std::chrono::steady_clock::now() - t0);
    }
    g->copyInsertMs = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kInsertRows));
}

void FillForReading() {
    static bool filled = false;
    if (filled) {
        return;
    }
    filled = true;
    g->Exec("TRUNCATE vx_face_db");
    pqxx::connection conn(g->ServiceText());
    for (std::size_t done = 0; done < kReadRows; done += kInsertRows) {
        CopyRecords(conn, g->records);
    }
    g->Exec("VACUUM ANALYZE vx_face_db");
}

void BM_ReadThroughStore(benchmark::State &state) {
    FillForReading();
    double total = 0;
    for (auto _ : state) {
        Records out;
        const auto t0 = std::chrono::steady_clock::now();
        g->store.Select({}, "", out);
        total += Ms(std::chrono::steady_clock::now() - t0);
        if (out.size() != kReadRows || out.back()->embed.size() != kEmbedSize) {
            state.SkipWithError("unexpected rows");
        }
        state.PauseTiming();
        out.clear();
        state.ResumeTiming();
    }
    g->storeReadMs = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadRows));
}

void BM_ReadWithCopy(benchmark::State &state) {
    FillForReading();
    pqxx::connection conn(g->ServiceText());
    double total = 0;
    for (auto _ : state) {
        std::vector<std::string> lines;
        const auto t0 = std::chrono::steady_clock::now();
        {
            pqxx::work tx(conn);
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
            state.SkipWithError("unexpected rows");
        }
        state.PauseTiming();
        lines.clear();
        state.ResumeTiming();
    }
    g->copyReadMs = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadRows));
}

}  // namespace

int main(int argc, char **argv) {
    const char *host = std::getenv("VEXA_TEST_PGHOST");
    const char *port = std::getenv("VEXA_TEST_PGPORT");
    if (!host || !port) {
        std::fprintf(stderr, "run under scripts/with-test-postgres.sh (VEXA_TEST_PGHOST/PGPORT unset)\n");
        return 0;
    }
    qelt::InitCvLogger("/tmp/");
    qelt::LogSetLevel("CV", "warn");

    Bench bench;
    g = &bench;
    bench.host = host;
    bench.port = port;
    bench.role = "vxbench_" + std::to_string(getpid());
    bench.db = "vxbench_" + std::to_string(getpid());
    if (!bench.store.Init(bench.role, bench.db, bench.host, bench.port)) {
        std::fprintf(stderr, "face store did not start\n");
        return 1;
    }
    bench.records = MakeRecords(kInsertRows);

    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("InsertThroughStore/10000", BM_InsertThroughStore)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("InsertWithCopy/10000", BM_InsertWithCopy)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReadThroughStore/100000", BM_ReadThroughStore)
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReadWithCopy/100000", BM_ReadWithCopy)->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (bench.storeInsertMs > 0 && bench.copyInsertMs > 0) {
        std::printf("insert: store %.0f ms, COPY %.0f ms, store/COPY = %.2f\n", bench.storeInsertMs,
                    bench.copyInsertMs, bench.storeInsertMs / bench.copyInsertMs);
    }
    if (bench.storeReadMs > 0 && bench.copyReadMs > 0) {
        std::printf("read:   store %.0f ms, COPY %.0f ms, store/COPY = %.2f\n", bench.storeReadMs, bench.copyReadMs,
                    bench.storeReadMs / bench.copyReadMs);
    }

    try {
        pqxx::connection admin(bench.AdminText("postgres"));
        pqxx::nontransaction tx(admin, "");
        tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(bench.db) + " WITH (FORCE)");
        tx.exec("DROP ROLE IF EXISTS " + tx.quote_name(bench.role));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cleanup failed: %s\n", e.what());
    }
    return 0;
}

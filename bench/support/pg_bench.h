// Pieces the PostgreSQL benchmarks share: their clock, the throwaway
// cluster and the stores made on it, quiet logs, reading a COPY TO STDOUT,
// and random unit embeddings.
#pragma once

#include <libpq-fe.h>
#include <pqxx/pqxx>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qelt/common/logging.h"

namespace vexa_bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct PgEnv {
    std::string host, port, role, db;
    std::string Service() const { return "dbname=" + db + " user=" + role + " host=" + host + " port=" + port; }
};

// Drops the bench's database and role, through the cluster's administrative
// role.
inline void DropStore(const PgEnv &env) {
    pqxx::connection admin("dbname=postgres user=postgres host=" + env.host + " port=" + env.port);
    pqxx::nontransaction tx(admin, "");
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(env.db) + " WITH (FORCE)");
    tx.exec("DROP ROLE IF EXISTS " + tx.quote_name(env.role));
}

// Host and port of the cluster scripts/with-test-postgres.sh started; none
// (and a hint on stderr) when run without it.
inline std::optional<std::pair<std::string, std::string>> TestCluster() {
    const char *host = std::getenv("VEXA_TEST_PGHOST");
    const char *port = std::getenv("VEXA_TEST_PGPORT");
    if (!host || !port) {
        std::fprintf(stderr, "run under scripts/with-test-postgres.sh\n");
        return std::nullopt;
    }
    return std::make_pair(std::string(host), std::string(port));
}

// The service logs under `root`; only errors reach the console, so the
// timings are not the console's.
inline void QuietLogs(const std::string &root) {
    qelt::InitCvLogger(root);
    spdlog::set_level(spdlog::level::warn);
    for (const char *name : {"CONSOLE", "CV"}) {
        if (auto l = spdlog::get(name)) l->set_level(spdlog::level::err);
    }
}

// Hands each row of the COPY TO STDOUT running on `conn` to `onRow(data,
// size)`, then reads the statement's result.
template <typename OnRow>
void DrainCopyOut(PGconn *conn, OnRow &&onRow) {
    char *buffer = nullptr;
    int n;
    while ((n = PQgetCopyData(conn, &buffer, 0)) > 0) {
        onRow(buffer, static_cast<std::size_t>(n));
        PQfreemem(buffer);
    }
    PQclear(PQgetResult(conn));
}

// Random unit vectors of `Dim` floats from a fixed seed.
template <int Dim>
struct RandomEmbeddings {
    using Embedding = std::vector<float>;

    explicit RandomEmbeddings(unsigned seed) : gen(seed) {}

    Embedding Unit() {
        Embedding e(Dim);
        for (auto &v : e) v = normal(gen);
        return Normalised(e);
    }
    // A unit vector at similarity about 1 + cos to `base`.
    Embedding Near(const Embedding &base, float cos) {
        Embedding noise = Unit();
        Embedding e(Dim);
        const float s = std::sqrt(1.0f - cos * cos);
        for (int k = 0; k < Dim; ++k) e[k] = cos * base[k] + s * noise[k];
        return Normalised(e);
    }
    static Embedding Normalised(Embedding e) {
        float n = 0;
        for (float v : e) n += v * v;
        n = std::sqrt(n);
        for (auto &v : e) v /= n;
        return e;
    }

    std::mt19937 gen;
    std::normal_distribution<float> normal{0.0f, 1.0f};
};

}  // namespace vexa_bench

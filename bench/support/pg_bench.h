// Pieces the PostgreSQL benchmarks share: their clock, the store each one
// makes on the throwaway cluster, and reading a COPY TO STDOUT.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace vexa_bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct PgEnv {
    std::string host, port, role, db;
    std::string Service() const { return "dbname=" + db + " user=" + role + " host=" + host + " port=" + port; }
};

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

}  // namespace vexa_bench

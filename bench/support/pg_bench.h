// Pieces the PostgreSQL benchmarks share: their clock, the stores they make
// on a cluster and drop again, reading a COPY TO STDOUT, and random unit
// embeddings.
#pragma once

#include <CLI/CLI.hpp>
#include <libpq-fe.h>
#include <pqxx/pqxx>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qelt/psql/face_psql_manager.h"
#include "qelt/psql/psql_manager.h"

namespace vexa_bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How long a store's start-up waits for a server that does not answer, as
// facedbctl does; the face store alone would wait for ever.
constexpr std::chrono::seconds kStoreWaitLimit{30};

// A database or role name of the command line. PostgreSQL cuts longer
// names short, so that a drop would name another one.
inline CLI::Validator PgName() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            if (text.empty()) return "the name is empty";
            if (text.size() > 63) return "'" + text + "' is longer than PostgreSQL's 63 bytes";
            return {};
        },
        "NAME (1 to 63 bytes)");
}

// libpq's and pqxx's texts end in a line break.
inline std::string Trimmed(std::string text) {
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

struct PgEnv {
    std::string host, port, role, db;

    // Every value quoted, so that no name can add a setting.
    std::string Service() const { return Text(db, role); }
    // The cluster's administrative role, which creates and drops stores.
    std::string Admin() const { return Text("postgres", "postgres"); }
    std::string Where() const { return host + ":" + port; }

private:
    std::string Text(const std::string &dbname, const std::string &user) const {
        using qelt::vexa::ConnectionOption;
        return ConnectionOption("dbname", dbname) + " " + ConnectionOption("user", user) + " " +
               ConnectionOption("host", host) + " " + ConnectionOption("port", port) + " connect_timeout=10";
    }
};

// Opens the face store at `env`, creating its role, database and tables when
// missing, as the daemon's start-up does, but waits at most kStoreWaitLimit
// for the server. Throws with the store's reason when it cannot.
inline std::unique_ptr<qelt::vexa::FacePsqlManager> OpenStore(const PgEnv &env) {
    auto store = std::make_unique<qelt::vexa::FacePsqlManager>();
    store->SetStartupWaitLimit(kStoreWaitLimit);
    if (!store->Init(env.role, env.db, env.host, env.port)) {
        const std::string why = store->LastInitError().empty() ? "its tables could not be made" : store->LastInitError();
        throw std::runtime_error("cannot open the face store " + env.db + " at " + env.Where() + ": " + why);
    }
    return store;
}

// Which of `env`'s database and role the server holds, asked through the
// administrative role. Throws when it cannot be asked.
struct StoreNames {
    bool database = false, role = false;
};
inline StoreNames FindStoreNames(const PgEnv &env) {
    pqxx::connection admin(env.Admin());
    pqxx::nontransaction tx(admin, "");
    StoreNames found;
    found.database = !tx.exec_params("SELECT 1 FROM pg_database WHERE datname = $1", env.db).empty();
    found.role = !tx.exec_params("SELECT 1 FROM pg_roles WHERE rolname = $1", env.role).empty();
    return found;
}

// Drops `env`'s database (closing its connections) and role, through the
// administrative role. Throws on failure.
inline void DropStore(const PgEnv &env, bool database = true, bool role = true) {
    pqxx::connection admin(env.Admin());
    pqxx::nontransaction tx(admin, "");
    if (database) tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(env.db) + " WITH (FORCE)");
    if (role) tx.exec("DROP ROLE IF EXISTS " + tx.quote_name(env.role));
}

// DropStore for the clean-up of a run: a failure is said on stderr and
// ends nothing.
inline void DropStoreOrSay(const std::string &program, const PgEnv &env, bool database = true, bool role = true) {
    try {
        DropStore(env, database, role);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: cannot drop the database and role %s at %s: %s\n", program.c_str(), env.db.c_str(),
                     env.Where().c_str(), Trimmed(e.what()).c_str());
    }
}

// A store the bench makes for itself (role and database both `name`),
// dropped when the object goes, also after a failed start.
class OwnStore {
public:
    OwnStore(std::string program, const std::string &host, const std::string &port, const std::string &name)
        : program_(std::move(program)), env_{host, port, name, name} {
        try {
            OpenStore(env_);
        } catch (...) {
            // Whatever the start made; a server that never answered made
            // nothing, and its failure is the one to say.
            try {
                DropStore(env_);
            } catch (const std::exception &) {
            }
            throw;
        }
    }
    ~OwnStore() { DropStoreOrSay(program_, env_); }
    OwnStore(const OwnStore &) = delete;
    OwnStore &operator=(const OwnStore &) = delete;

    const PgEnv &env() const { return env_; }

private:
    std::string program_;
    PgEnv env_;
};

// A libpq connection, closed when it goes.
struct PgConnClose {
    void operator()(PGconn *conn) const { PQfinish(conn); }
};
using PgConn = std::unique_ptr<PGconn, PgConnClose>;

inline PgConn Connect(const PgEnv &env) {
    PgConn conn(PQconnectdb(env.Service().c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to " + env.db + " at " + env.Where() + ": " +
                                 Trimmed(PQerrorMessage(conn.get())));
    }
    return conn;
}

// Runs `sql` on `conn`, which must answer with `expected`. Throws otherwise.
inline void ExecExpecting(PGconn *conn, const std::string &sql, ExecStatusType expected) {
    PGresult *result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == expected;
    PQclear(result);
    if (!ok) throw std::runtime_error(Trimmed(PQerrorMessage(conn)));
}

// Hands each row of the COPY TO STDOUT running on `conn` to `onRow(data,
// size)`, then reads the statement's result. Throws when the COPY failed.
template <typename OnRow>
void DrainCopyOut(PGconn *conn, OnRow &&onRow) {
    char *buffer = nullptr;
    int n;
    while ((n = PQgetCopyData(conn, &buffer, 0)) > 0) {
        onRow(buffer, static_cast<std::size_t>(n));
        PQfreemem(buffer);
    }
    PGresult *result = PQgetResult(conn);
    const bool ok = n == -1 && PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    while ((result = PQgetResult(conn)) != nullptr) PQclear(result);
    if (!ok) throw std::runtime_error("COPY TO STDOUT failed: " + Trimmed(PQerrorMessage(conn)));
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

// Export and import of 100,000 stored instances against plain PostgreSQL:
//  - export: POST /psql/export_db ("unknown") against COPY of the same rows
//    TO STDOUT plus tar of the written directory;
//  - import: POST /psql/load_db of that export into an empty store against
//    COPY of the rows FROM STDIN plus one start-up load of them.
// FaceOp runs behind the project's HTTP server with one worker, as in the daemon.
//   scripts/with-test-postgres.sh build/bench/export/export_bench
#include "../support/face_service.h"
#include "../support/pg_bench.h"
#include "bench_support/program.h"
#include "net_test_util.h"
#include "qelt/common/service_utils.h"
#include "qelt/net/http_server.h"
#include "qelt/psql/face_psql_manager.h"
#include "qelt/psql/psql_text.h"
#include "qelt/vexa/face_op.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using vexa_bench::Clock;
using vexa_bench::Ms;
using Env = vexa_bench::PgEnv;
namespace fs = std::filesystem;

// Each stored embedding has 512 components.
constexpr int kDim = 512;
constexpr int kSubjects = 10000;
constexpr int kPerSubject = 10;  // 100,000 instances

constexpr const char *kName = "export_bench";

// The process id keeps stores of concurrent runs apart; the tags src, imp and cpy name the three
// databases.
std::string StoreName(const std::string &tag) { return "vx_exbench_" + tag + "_" + std::to_string(getpid()); }

// A query value as the server decodes it, whatever the temporary folder's name holds.
std::string QueryValue(const std::string &text) {
    // Percent-encodes each byte other than letters, digits and / - _ . ~ as %XX with upper-case
    // hex; e.g. a space becomes %20.
    static const char *const kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The same column list serves both COPY directions, so the text copied out loads straight back in.
const char *const kCopyColumns = "subject_id, is_verified, is_valid_embed, embed, camera_id, blurness";

int Measure() {
    // Without a test cluster Measure returns 1 before creating anything.
    const auto cluster = vexa_bench::FindTestCluster(kName);
    if (!cluster) {
        return 1;
    }
    const std::string &host = cluster->host;
    const std::string &port = cluster->port;
    const vexa_bench::TempDir folder("vexa-export-bench");
    const fs::path base = folder.path();
    const vexa_bench::OwnStore sourceStore(kName, host, port, StoreName("src"));
    const Env &source = sourceStore.env();
    {
        // Seed 7 fixes the embeddings, so repeated runs store the same rows.
        std::mt19937 gen(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        pqxx::connection c(source.Service());
        pqxx::work tx(c);
        pqxx::stream_to out(tx, "vx_face_db",
                            std::vector<std::string>{"subject_id", "is_verified", "is_valid_embed", "embed",
                                                     "camera_id", "blurness"});
        std::vector<float> e(kDim);
        for (int s = 1; s <= kSubjects; ++s) {
            for (int i = 0; i < kPerSubject; ++i) {
                float n = 0;
                for (auto &v : e) {
                    v = normal(gen);
                    n += v * v;
                }
                // Dividing by the Euclidean norm leaves unit-length vectors.
                for (auto &v : e) v /= std::sqrt(n);
                const std::string text = qelt::vexa::Val2QueryStr(e);
                // The first and last characters of Val2QueryStr's text are dropped before
                // streaming; subject ids run 1 to 10,000 with ten rows each.
                out << std::make_tuple(s, std::string("t"), std::string("t"), text.substr(1, text.size() - 2),
                                       std::string("cam-1"), 50.0f);
            }
        }
        out.complete();
        // Moves the subject sequence to 10,000, so the next value it gives is 10,001, past the ids
        // inserted directly.
        tx.exec("SELECT setval('subject_id_sequence', " + std::to_string(kSubjects) + ")");
        tx.commit();
        // VACUUM cannot run inside a transaction block, so it goes through a nontransaction after
        // the commit; ANALYZE refreshes planner statistics for the new rows.
        pqxx::nontransaction vacuum(c, "");
        vacuum.exec("VACUUM ANALYZE vx_face_db");
    }
    const int rows = kSubjects * kPerSubject;

    // Export: the route against COPY TO STDOUT plus tar of the directory.
    const std::string rootA = (base / "a").string();
    double exportMs = 0;
    std::string copied;
    double copyOutMs = 0;
    double tarMs = 0;
    {
        // The service lives only for this request; the time covers the request and its reply, not
        // the service's start-up.
        const vexa_bench::FaceService svc(source, rootA, {}, true);
        const auto t0 = Clock::now();
        const auto reply = net_test::Fetch(svc.port(), "POST", "/psql/export_db",
                                           R"({"exportType": "unknown"})", "application/json");
        exportMs = Ms(Clock::now() - t0);
        if (reply.status != 200) {
            return vexa_bench::Failed(kName, "export answered " + std::to_string(reply.status) + ": " + reply.body);
        }
    }
    {
        const vexa_bench::PgConn conn = vexa_bench::Connect(source);
        const auto t0 = Clock::now();
        // Rows are selected by the verified and valid flags and a null subject name, ordered by
        // subject id; the text kept in copied feeds the import baseline as well.
        vexa_bench::ExecExpecting(conn.get(),
                                  std::string("COPY (SELECT ") + kCopyColumns +
                                      " FROM vx_face_db WHERE subject_name IS NULL AND is_verified IS TRUE AND "
                                      "is_valid_embed IS TRUE ORDER BY subject_id) TO STDOUT",
                                  PGRES_COPY_OUT);
        vexa_bench::DrainCopyOut(conn.get(), [&](const char *row, std::size_t size) { copied.append(row, size); });
        copyOutMs = Ms(Clock::now() - t0);
        const auto t1 = Clock::now();
        // The tar reads rootA/unknown, the folder the export route wrote into.
        qelt::vexa::TarFile(rootA + "/unknown", (base / "plain.tar").string());
        tarMs = Ms(Clock::now() - t1);
    }

    // Import into an empty store: the route against COPY FROM STDIN plus one start-up load.
    const vexa_bench::OwnStore emptyStore(kName, host, port, StoreName("imp"));
    const Env &empty = emptyStore.env();
    const std::string rootB = (base / "b").string();
    fs::create_directories(rootB);
    // The export is copied to rootB/source, so the import reads its own copy.
    fs::copy(rootA + "/unknown", rootB + "/source");
    double importMs = 0;
    {
        const vexa_bench::FaceService svc(empty, rootB, {}, true);
        const auto t0 = Clock::now();
        const auto reply = net_test::Fetch(svc.port(), "POST",
                                           "/psql/load_db?dbpath=" + QueryValue(rootB + "/source"), "", "");
        importMs = Ms(Clock::now() - t0);
        const json answer = json::parse(reply.body, nullptr, false);
        // Success needs status 200 and a JSON object whose psql_status is true; the parse does not
        // throw, so an unreadable body simply fails the check.
        if (reply.status != 200 || !answer.is_object() || answer.value("psql_status", false) != true) {
            return vexa_bench::Failed(kName, "import answered " + std::to_string(reply.status) + ": " + reply.body);
        }
    }
    const vexa_bench::OwnStore plainStore(kName, host, port, StoreName("cpy"));
    const Env &plain = plainStore.env();
    double copyInMs = 0;
    double loadMs = 0;
    {
        const vexa_bench::PgConn conn = vexa_bench::Connect(plain);
        const auto t0 = Clock::now();
        vexa_bench::ExecExpecting(conn.get(), std::string("COPY vx_face_db (") + kCopyColumns + ") FROM STDIN",
                                  PGRES_COPY_IN);
        // All rows go in one PQputCopyData call; both calls must return 1 and the final result
        // must be PGRES_COMMAND_OK.
        const bool sent = PQputCopyData(conn.get(), copied.data(), static_cast<int>(copied.size())) == 1 &&
                          PQputCopyEnd(conn.get(), nullptr) == 1;
        PGresult *result = PQgetResult(conn.get());
        const bool copiedIn = sent && PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        copyInMs = Ms(Clock::now() - t0);
        if (!copiedIn) {
            return vexa_bench::Failed(kName, "COPY FROM STDIN failed: " + vexa_bench::Trimmed(PQerrorMessage(conn.get())));
        }
        // Starting the service on the filled store performs the one start-up load; initMs is its
        // duration.
        const vexa_bench::FaceService svc(plain, (base / "c").string(), {}, true);
        loadMs = svc.initMs();
    }

    std::printf("export and import, %d instances of %d subjects\n", rows, kSubjects);
    std::printf("  export route              %9.1f ms\n", exportMs);
    std::printf("  COPY TO STDOUT + tar      %9.1f ms (%.1f + %.1f)\n", copyOutMs + tarMs, copyOutMs, tarMs);
    // A ratio of 2 means the route took twice as long as the baseline.
    std::printf("  ratio export / baseline   %9.2f  (goal <= 2)\n", exportMs / (copyOutMs + tarMs));
    std::printf("  import route              %9.1f ms\n", importMs);
    std::printf("  COPY FROM STDIN + load    %9.1f ms (%.1f + %.1f)\n", copyInMs + loadMs, copyInMs, loadMs);
    std::printf("  ratio import / baseline   %9.2f  (goal <= 2)\n", importMs / (copyInMs + loadMs));

    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    vexa_bench::Program program(
        kName,
        "Export and import of 100,000 stored instances (10,000 subjects) against plain PostgreSQL: POST\n"
        "/psql/export_db against COPY of the same rows TO STDOUT plus tar of the written folder, and POST\n"
        "/psql/load_db of that export into an empty store against COPY FROM STDIN of the rows plus one\n"
        "start-up load of them. Its three databases are its own, dropped afterwards.",
        "scripts/with-test-postgres.sh build/bench/export/export_bench");
    // When Parse yields a status, main returns it without measuring.
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    return program.Run(Measure);
}

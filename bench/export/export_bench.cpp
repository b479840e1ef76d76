// Export and import of 100,000 stored instances against plain PostgreSQL:
//  - export: POST /psql/export_db ("unknown") against COPY of the same rows
//    TO STDOUT plus tar of the written directory;
//  - import: POST /psql/load_db of that export into an empty store against
//    COPY of the rows FROM STDIN plus one start-up load of them.
// FaceOp runs behind the project's HTTP server with one worker, as in the daemon.
//   scripts/with-test-postgres.sh build/bench/export/export_bench
#include "../support/pg_bench.h"
#include "net_test_util.h"
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/net/http_server.h"
#include "qelt/psql/face_psql_manager.h"
#include "qelt/psql/psql_text.h"
#include "qelt/vexa/face_op.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using vexa_bench::Clock;
using vexa_bench::Ms;
using Env = vexa_bench::PgEnv;
namespace fs = std::filesystem;

constexpr int kDim = 512;
constexpr int kSubjects = 10000;
constexpr int kPerSubject = 10;  // 100,000 instances

Env MakeEnv(const std::string &host, const std::string &port, const std::string &tag) {
    const std::string name = "vx_exbench_" + tag + "_" + std::to_string(getpid());
    Env env{host, port, name, name};
    qelt::vexa::FacePsqlManager store;
    if (!store.Init(env.role, env.db, env.host, env.port)) {
        std::fprintf(stderr, "store %s did not start\n", name.c_str());
        std::exit(1);
    }
    return env;
}

struct Service {
    std::unique_ptr<qelt::vexa::FaceOp> face;
    std::unique_ptr<qelt::net::HttpServer> server;
    double initMs = 0;
    Service(const Env &env, const std::string &root) {
        face = std::make_unique<qelt::vexa::FaceOp>();
        const auto t0 = Clock::now();
        if (!face->Init(root, root + "/no-models", env.role, env.db, env.host, env.port)) std::exit(1);
        initMs = Ms(Clock::now() - t0);
        qelt::net::Router router;
        face->RegisterHttp(router);
        qelt::net::WebSocketService ws;
        face->RegisterWebsocket(ws);
        qelt::net::HttpServerSettings settings;
        settings.host = "127.0.0.1";
        server = std::make_unique<qelt::net::HttpServer>(settings, std::move(router), std::move(ws));
        if (!server->start()) std::exit(1);
    }
    ~Service() {
        server.reset();
        face.reset();
    }
};

const char *const kCopyColumns = "subject_id, is_verified, is_valid_embed, embed, camera_id, blurness";

}  // namespace

int main() {
    const auto cluster = vexa_bench::TestCluster();
    if (!cluster) {
        return 2;
    }
    const std::string &host = cluster->first;
    const std::string &port = cluster->second;
    const fs::path base = fs::temp_directory_path() / ("vexa-export-bench-" + std::to_string(getpid()));
    fs::create_directories(base);
    vexa_bench::QuietLogs(base.string());
    const Env source = MakeEnv(host, port, "src");
    {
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
                for (auto &v : e) v /= std::sqrt(n);
                const std::string text = qelt::vexa::Val2QueryStr(e);
                out << std::make_tuple(s, std::string("t"), std::string("t"), text.substr(1, text.size() - 2),
                                       std::string("cam-1"), 50.0f);
            }
        }
        out.complete();
        tx.exec("SELECT setval('subject_id_sequence', " + std::to_string(kSubjects) + ")");
        tx.commit();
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
        Service svc(source, rootA);
        const auto t0 = Clock::now();
        const auto reply = net_test::Fetch(svc.server->port(), "POST", "/psql/export_db",
                                           R"({"exportType": "unknown"})", "application/json");
        exportMs = Ms(Clock::now() - t0);
        if (reply.status != 200) std::fprintf(stderr, "export answered %d: %s\n", reply.status, reply.body.c_str());
    }
    {
        PGconn *conn = PQconnectdb(source.Service().c_str());
        const auto t0 = Clock::now();
        PQclear(PQexec(conn, (std::string("COPY (SELECT ") + kCopyColumns +
                              " FROM vx_face_db WHERE subject_name IS NULL AND is_verified IS TRUE AND "
                              "is_valid_embed IS TRUE ORDER BY subject_id) TO STDOUT")
                                 .c_str()));
        vexa_bench::DrainCopyOut(conn, [&](const char *row, std::size_t size) { copied.append(row, size); });
        copyOutMs = Ms(Clock::now() - t0);
        PQfinish(conn);
        const auto t1 = Clock::now();
        qelt::vexa::TarFile(rootA + "/unknown", (base / "plain.tar").string());
        tarMs = Ms(Clock::now() - t1);
    }

    // Import into an empty store: the route against COPY FROM STDIN plus one start-up load.
    const Env empty = MakeEnv(host, port, "imp");
    const std::string rootB = (base / "b").string();
    fs::create_directories(rootB);
    fs::copy(rootA + "/unknown", rootB + "/source");
    double importMs = 0;
    {
        Service svc(empty, rootB);
        const auto t0 = Clock::now();
        const auto reply =
            net_test::Fetch(svc.server->port(), "POST", "/psql/load_db?dbpath=" + rootB + "/source", "", "");
        importMs = Ms(Clock::now() - t0);
        if (reply.status != 200 || json::parse(reply.body).value("psql_status", false) != true) {
            std::fprintf(stderr, "import answered %d: %s\n", reply.status, reply.body.c_str());
        }
    }
    const Env plain = MakeEnv(host, port, "cpy");
    double copyInMs = 0;
    double loadMs = 0;
    {
        PGconn *conn = PQconnectdb(plain.Service().c_str());
        const auto t0 = Clock::now();
        PQclear(PQexec(conn, (std::string("COPY vx_face_db (") + kCopyColumns + ") FROM STDIN").c_str()));
        PQputCopyData(conn, copied.data(), static_cast<int>(copied.size()));
        PQputCopyEnd(conn, nullptr);
        PQclear(PQgetResult(conn));
        copyInMs = Ms(Clock::now() - t0);
        PQfinish(conn);
        Service svc(plain, (base / "c").string());
        loadMs = svc.initMs;
    }

    std::printf("export and import, %d instances of %d subjects\n", rows, kSubjects);
    std::printf("  export route              %9.1f ms\n", exportMs);
    std::printf("  COPY TO STDOUT + tar      %9.1f ms (%.1f + %.1f)\n", copyOutMs + tarMs, copyOutMs, tarMs);
    std::printf("  ratio export / baseline   %9.2f  (goal <= 2)\n", exportMs / (copyOutMs + tarMs));
    std::printf("  import route              %9.1f ms\n", importMs);
    std::printf("  COPY FROM STDIN + load    %9.1f ms (%.1f + %.1f)\n", copyInMs + loadMs, copyInMs, loadMs);
    std::printf("  ratio import / baseline   %9.2f  (goal <= 2)\n", importMs / (copyInMs + loadMs));

    for (const Env *env : {&source, &empty, &plain}) vexa_bench::DropStore(*env);
    fs::remove_all(base);
    return 0;
}

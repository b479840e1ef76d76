// The face service against plain PostgreSQL and an exact scan:
//  - save: 1,000 faces in one POST /psql/savefacedata (half matching enrolled
//    subjects, half unseen in groups) against one multi-row INSERT of the same
//    rows with their new subject ids taken in one round trip;
//  - start-up: FaceOp::Init over 110,000 stored verified instances of the four
//    kinds against COPY vx_face_db TO STDOUT into memory, with select+parse and
//    index build timed apart;
//  - search: POST /search/subjects of one face at 100,000 enrolled against an
//    exact scan (one matrix-vector product) of the same embeddings.
// FaceOp runs behind the project's HTTP server with one worker, as in the daemon.
//   scripts/with-test-postgres.sh build/bench/vexad/face_service_bench
#include "../support/pg_bench.h"
#include "net_test_util.h"
#include "qelt/common/logging.h"
#include "qelt/net/http_server.h"
#include "qelt/psql/face_psql_manager.h"
#include "qelt/psql/psql_text.h"
#include "qelt/vexa/face_op.h"

#include <Eigen/Dense>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <spdlog/spdlog.h>

#include <algorithm>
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
using Embedding = std::vector<float>;

constexpr int kDim = 512;
constexpr int kKnownSubjects = 10000, kUnknownSubjects = 10000, kPerSubject = 5;  // 100,000 searchable
constexpr int kInvalidEach = 5000;
constexpr int kSaveFaces = 1000;
constexpr int kQueries = 1000;

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using Random = vexa_bench::RandomEmbeddings<kDim>;

std::string EmbedText(const Embedding &e) { return qelt::vexa::Val2QueryStr(e); }

// COPY of rows (subject, name or null, valid, embedding) as verified instances.
void CopyRows(const Env &env, const std::vector<std::tuple<int, std::string, bool, Embedding>> &rows) {
    pqxx::connection c(env.Service());
    pqxx::work tx(c);
    pqxx::stream_to out(tx, "vx_face_db",
                        std::vector<std::string>{"subject_id", "subject_name", "is_verified", "is_valid_embed", "embed"});
    for (const auto &[subject, name, valid, e] : rows) {
        std::string text = EmbedText(e);
        text = text.substr(1, text.size() - 2);  // without the literal's quotes
        out << std::make_tuple(subject, name.empty() ? std::optional<std::string>() : std::optional<std::string>(name),
                               std::string("t"), std::string(valid ? "t" : "f"), text);
    }
    out.complete();
    tx.commit();
}

struct Service {
    std::unique_ptr<qelt::vexa::FaceOp> face;
    std::unique_ptr<qelt::net::HttpServer> server;
    unsigned short port = 0;
    double initMs = 0;
    bool Start(const Env &env, const std::string &root) {
        face = std::make_unique<qelt::vexa::FaceOp>();
        const auto t0 = Clock::now();
        if (!face->Init(root, root + "/no-models", env.role, env.db, env.host, env.port)) return false;
        initMs = Ms(Clock::now() - t0);
        qelt::net::Router router;
        face->RegisterHttp(router);
        qelt::net::WebSocketService ws;
        face->RegisterWebsocket(ws);
        qelt::net::HttpServerSettings s;
        s.host = "127.0.0.1";
        s.maxBodySize = 64 * 1024 * 1024;
        server = std::make_unique<qelt::net::HttpServer>(s, std::move(router), std::move(ws));
        if (!server->start()) return false;
        port = server->port();
        return true;
    }
    void Stop() {
        server.reset();
        face.reset();
    }
};

json FaceJson(const Embedding &e, const Embedding *person) {
    json f = {{"embedding", e}, {"blurness", 50.0}, {"camera_id", "cam-7"}};
    if (person) f["person_embedding"] = *person;
    return f;
}

}  // namespace

int main() {
    const auto cluster = vexa_bench::TestCluster();
    if (!cluster) {
        return 2;
    }
    const std::string &host = cluster->first;
    const std::string &port = cluster->second;
    const std::string root = std::filesystem::temp_directory_path() / ("vexa-face-bench-" + std::to_string(getpid()));
    vexa_bench::QuietLogs(root);
    Env env{host, port, "vx_bench_" + std::to_string(getpid()), "vx_bench_" + std::to_string(getpid())};
    {
        qelt::vexa::FacePsqlManager store;
        if (!store.Init(env.role, env.db, env.host, env.port)) return 1;
    }
    Random rnd(7);

    // ---------------------------------------------------------------- start-up
    std::vector<std::pair<int, Embedding>> searchable;  // subject, embedding
    {
        std::vector<std::tuple<int, std::string, bool, Embedding>> rows;
        int subject = 1000000;
        for (int s = 0; s < kKnownSubjects + kUnknownSubjects; ++s, ++subject) {
            const Embedding centre = rnd.Unit();
            const std::string name = s < kKnownSubjects ? "person-" + std::to_string(s) : "";
            for (int i = 0; i < kPerSubject; ++i) {
                Embedding e = rnd.Near(centre, 0.8f);
                searchable.emplace_back(subject, e);
                rows.emplace_back(subject, name, true, std::move(e));
            }
        }
        for (int i = 0; i < 2 * kInvalidEach; ++i, ++subject) {
            rows.emplace_back(subject, i < kInvalidEach ? "invalid-" + std::to_string(i) : "", false, rnd.Unit());
        }
        CopyRows(env, rows);
        pqxx::connection c(env.Service());
        pqxx::nontransaction tx(c, "");
        tx.exec("SELECT setval('subject_id_sequence', " + std::to_string(subject) + ")");
        tx.exec("VACUUM ANALYZE vx_face_db");
    }
    const long storedRows = static_cast<long>(searchable.size()) + 2 * kInvalidEach;

    // COPY into memory: the rows' text, as a client that keeps them would.
    double copyMs = 0;
    {
        PGconn *conn = PQconnectdb(env.Service().c_str());
        const auto t0 = Clock::now();
        PGresult *r = PQexec(conn, "COPY vx_face_db TO STDOUT");
        PQclear(r);
        std::vector<std::string> lines;
        vexa_bench::DrainCopyOut(conn, [&](const char *row, std::size_t size) { lines.emplace_back(row, size); });
        copyMs = Ms(Clock::now() - t0);
        PQfinish(conn);
        if (static_cast<long>(lines.size()) != storedRows) std::fprintf(stderr, "copy read %zu rows\n", lines.size());
    }
    // Select and parse apart from the index build.
    double selectMs = 0, buildMs = 0;
    {
        qelt::vexa::FacePsqlManager store;
        store.Init(env.role, env.db, env.host, env.port);
        auto manager = qelt::optiva::CreateFaceDatabaseManager("default");
        manager->SetRootDir(root + "/apart");
        for (const char *cond : {"WHERE subject_name IS NULL AND is_verified IS TRUE AND is_valid_embed IS TRUE ORDER BY subject_id",
                                 "WHERE subject_name IS NOT NULL AND is_verified IS TRUE AND is_valid_embed IS TRUE ORDER BY subject_id",
                                 "WHERE subject_name IS NULL AND is_verified IS TRUE AND is_valid_embed IS FALSE ORDER BY subject_id",
                                 "WHERE subject_name IS NOT NULL AND is_verified IS TRUE AND is_valid_embed IS FALSE ORDER BY subject_id"}) {
            std::vector<std::shared_ptr<qelt::optiva::ObjectIDs>> rows;
            auto t0 = Clock::now();
            store.Select({}, cond, rows);
            selectMs += Ms(Clock::now() - t0);
            t0 = Clock::now();
            manager->CreateDB("db");
            manager->InsertObjectIDs("db", rows);
            buildMs += Ms(Clock::now() - t0);
            manager->DeleteAllDB();
        }
    }
    Service service;
    if (!service.Start(env, root)) return 1;
    std::printf("start-up, %ld stored verified rows\n", storedRows);
    std::printf("  FaceOp::Init           %9.1f ms\n", service.initMs);
    std::printf("    select + parse       %9.1f ms\n", selectMs);
    std::printf("    index build          %9.1f ms\n", buildMs);
    std::printf("  COPY TO STDOUT         %9.1f ms\n", copyMs);
    std::printf("  ratio Init / COPY      %9.2f  (goal <= 2)\n", service.initMs / copyMs);

    // ------------------------------------------------------------------ search
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> matrix(searchable.size(), kDim);
    for (std::size_t i = 0; i < searchable.size(); ++i) {
        matrix.row(static_cast<Eigen::Index>(i)) = Eigen::Map<const Eigen::RowVectorXf>(searchable[i].second.data(), kDim);
    }
    std::vector<double> routeMs, scanMs;
    int agree = 0;
    std::uniform_int_distribution<std::size_t> pick(0, searchable.size() - 1);
    for (int q = 0; q < kQueries; ++q) {
        const auto &target = searchable[pick(rnd.gen)];
        const Embedding query = rnd.Near(target.second, 0.9f);
        auto t0 = Clock::now();
        const Eigen::VectorXf sims = matrix * Eigen::Map<const Eigen::VectorXf>(query.data(), kDim);
        Eigen::Index best = 0;
        sims.maxCoeff(&best);
        scanMs.push_back(Ms(Clock::now() - t0));
        const int exactSubject = searchable[static_cast<std::size_t>(best)].first;

        const std::string body = json{{"1", FaceJson(query, nullptr)}}.dump();
        t0 = Clock::now();
        const auto reply = net_test::Fetch(service.port, "POST", "/search/subjects", body, "application/json");
        routeMs.push_back(Ms(Clock::now() - t0));
        const json found = json::parse(reply.body)["searched_instances"];
        agree += found.contains("1") && found["1"]["subject_id"] == exactSubject;
    }
    std::printf("search, %zu enrolled, %d queries\n", searchable.size(), kQueries);
    std::printf("  route    p50 %7.2f ms  p99 %7.2f ms\n", Percentile(routeMs, 0.5), Percentile(routeMs, 0.99));
    std::printf("  exact    p50 %7.2f ms  p99 %7.2f ms\n", Percentile(scanMs, 0.5), Percentile(scanMs, 0.99));
    std::printf("  ratio p50 %.2f (goal <= 0.5), p99 %.2f (goal <= 1), same subject %.1f%% (goal >= 99%%)\n",
                Percentile(routeMs, 0.5) / Percentile(scanMs, 0.5), Percentile(routeMs, 0.99) / Percentile(scanMs, 0.99),
                100.0 * agree / kQueries);

    // -------------------------------------------------------------------- save
    std::vector<double> saveMs, insertMs;
    for (int round = 0; round < 5; ++round) {
        json faces = json::object();
        std::vector<Embedding> embeddings;
        for (int i = 0; i < kSaveFaces / 2; ++i) {
            embeddings.push_back(rnd.Near(searchable[pick(rnd.gen)].second, 0.9f));
        }
        for (int g = 0; g < kSaveFaces / 2 / 5; ++g) {
            const Embedding centre = rnd.Unit();
            for (int i = 0; i < 5; ++i) embeddings.push_back(rnd.Near(centre, 0.9f));
        }
        const Embedding person = rnd.Unit();
        for (int i = 0; i < kSaveFaces; ++i) faces[std::to_string(i)] = FaceJson(embeddings[i], &person);
        const std::string body = faces.dump();
        auto t0 = Clock::now();
        const auto reply = net_test::Fetch(service.port, "POST", "/psql/savefacedata", body, "application/json");
        saveMs.push_back(Ms(Clock::now() - t0));
        if (reply.status != 200) {
            std::fprintf(stderr, "save answered %d\n", reply.status);
            return 1;
        }
        // The same rows by hand: new ids in one round trip, one multi-row INSERT.
        pqxx::connection c(env.Service());
        t0 = Clock::now();
        pqxx::work tx(c);
        tx.exec("SELECT nextval('subject_id_sequence') FROM generate_series(1, " + std::to_string(kSaveFaces / 10) + ")");
        std::string insert =
            "INSERT INTO vx_face_db (subject_id, embed, is_verified, is_valid_embed, tid, camera_id, blurness, roll, "
            "pitch, yaw) VALUES ";
        for (int i = 0; i < kSaveFaces; ++i) {
            insert += (i ? ", (" : "(") + std::to_string(2000000 + i / 5) + ", " + EmbedText(embeddings[i]) +
                      ", true, true, " + std::to_string(i) + ", 'cam-7', 50, 0, 0, 0)";
        }
        tx.exec(insert + " RETURNING uid");
        tx.commit();
        insertMs.push_back(Ms(Clock::now() - t0));
    }
    const double saveMedian = Percentile(saveMs, 0.5), insertMedian = Percentile(insertMs, 0.5);
    std::printf("save, %d faces (half matching, half unseen in groups of 5), median of 5\n", kSaveFaces);
    std::printf("  POST /psql/savefacedata %8.1f ms\n", saveMedian);
    std::printf("  multi-row INSERT        %8.1f ms\n", insertMedian);
    std::printf("  ratio                   %8.2f  (goal <= 2)\n", saveMedian / insertMedian);

    service.Stop();
    {
        pqxx::connection admin("dbname=postgres user=postgres host=" + env.host + " port=" + env.port);
        pqxx::nontransaction tx(admin, "");
        tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(env.db) + " WITH (FORCE)");
        tx.exec("DROP ROLE IF EXISTS " + tx.quote_name(env.role));
    }
    std::filesystem::remove_all(root);
    return 0;
}

// Automatic regrouping against plain PostgreSQL and an exact computation:
//  - select: the grouped select of GET /psql/auto_regroup (1,000 unnamed
//    subjects, 10,000 instances, small and large, near-duplicate faces)
//    against COPY of the same rows TO STDOUT;
//  - passes: a second request inside the select interval (the cached groups,
//    the temporary database and the three passes) against one exact
//    computation of all pairwise similarities of the 10,000 embeddings.
// FaceOp runs behind the project's HTTP server with one worker, as in the daemon.
//   scripts/with-test-postgres.sh build/bench/regroup/regroup_bench
#include "../support/face_service.h"
#include "../support/pg_bench.h"
#include "bench_support/program.h"
#include "net_test_util.h"
#include "qelt/net/http_server.h"
#include "qelt/psql/face_psql_manager.h"
#include "qelt/psql/psql_text.h"
#include "qelt/vexa/face_op.h"

#include <Eigen/Dense>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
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
using Embedding = std::vector<float>;

constexpr int kDim = 512;
// 500 large subjects of 18 plus 500 small ones of 2: 9,000 + 1,000 = 10,000 instances over 1,000
// subjects.
constexpr int kSmallSubjects = 500, kSmallSize = 2;  // 1,000 instances
constexpr int kLargeSubjects = 500, kLargeSize = 18;  // 9,000 instances

using Random = vexa_bench::RandomEmbeddings<kDim>;

constexpr const char *kName = "regroup_bench";

// FaceOp behind the HTTP server; the server stops first.
int Measure() {
    // Without a cluster, this returns 1 before making anything.
    const auto cluster = vexa_bench::FindTestCluster(kName);
    if (!cluster) {
        return 1;
    }
    const vexa_bench::TempDir folder("vexa-regroup-bench");
    const std::string &root = folder.path();
    // The process id keeps concurrent runs in distinct databases.
    const std::string name = "vx_rgbench_" + std::to_string(getpid());
    const vexa_bench::OwnStore store(kName, cluster->host, cluster->port, name);
    const Env &env = store.env();

    // Subjects come in pairs of one person (near duplicates across subjects).
    Random rnd(11);
    // Every embedding written, in insertion order, kept for the exact computation below.
    std::vector<Embedding> all;
    {
        pqxx::connection c(env.Service());
        pqxx::work tx(c);
        pqxx::stream_to out(tx, "vx_face_db", std::vector<std::string>{"subject_id", "is_verified", "embed"});
        int subject = 1;
        Embedding person;
        const auto add = [&](int count) {
            // Odd subjects draw a new base; the even subject after each reuses it. Since 500 is
            // even, pairs never straddle the large and small groups: subject 500 pairs with 499,
            // and 501 starts afresh.
            if (subject % 2 == 1) person = rnd.Unit();
            for (int i = 0; i < count; ++i) {
                Embedding e = rnd.Near(person, 0.85f);
                std::string text = qelt::vexa::Val2QueryStr(e);
                // Drops the first and last character of the Val2QueryStr text before writing it as
                // the embed column.
                out << std::make_tuple(subject, std::string("t"), text.substr(1, text.size() - 2));
                all.push_back(std::move(e));
            }
            ++subject;
        };
        for (int s = 0; s < kLargeSubjects; ++s) add(kLargeSize);
        for (int s = 0; s < kSmallSubjects; ++s) add(kSmallSize);
        out.complete();
        // After the loop, subject is 1001, so the sequence is moved past the ids 1 to 1000 written
        // here.
        tx.exec("SELECT setval('subject_id_sequence', " + std::to_string(subject) + ")");
        tx.commit();
        // Run after the commit, without a transaction, since VACUUM cannot run inside a
        // transaction block.
        pqxx::nontransaction vacuum(c, "");
        vacuum.exec("VACUUM ANALYZE vx_face_db");
    }

    // COPY of the rows the grouped select reads.
    double copyMs = 0;
    {
        const vexa_bench::PgConn conn = vexa_bench::Connect(env);
        const auto t0 = Clock::now();
        // The same filter and columns as the grouped select, so both read the same rows. A
        // row-count mismatch is only reported on stderr.
        vexa_bench::ExecExpecting(conn.get(),
                                  "COPY (SELECT subject_id, uid, embed, is_verified FROM vx_face_db WHERE subject_name "
                                  "IS NULL AND created_at >= NOW() - INTERVAL '3 hours') TO STDOUT",
                                  PGRES_COPY_OUT);
        std::vector<std::string> lines;
        vexa_bench::DrainCopyOut(conn.get(), [&](const char *row, std::size_t size) { lines.emplace_back(row, size); });
        copyMs = Ms(Clock::now() - t0);
        if (lines.size() != all.size()) std::fprintf(stderr, "copy read %zu rows\n", lines.size());
    }
    double selectMs = 0;
    {
        const auto reader = vexa_bench::OpenStore(env);
        std::map<uint32_t, std::vector<std::shared_ptr<qelt::optiva::ObjectIDs>>> groups;
        const auto t0 = Clock::now();
        reader->GroupSelectNearest({"uid", "embed", "is_verified"}, 0, 3, groups);
        selectMs = Ms(Clock::now() - t0);
        // One group per subject is expected. A mismatch is printed but does not fail the run.
        if (groups.size() != kSmallSubjects + kLargeSubjects) std::fprintf(stderr, "selected %zu groups\n", groups.size());
    }

    // The route: first request selects, the second reuses the cached groups.
    const vexa_bench::FaceService service(env, root, {}, true);
    auto t0 = Clock::now();
    const auto first = net_test::Fetch(service.port(), "GET", "/psql/auto_regroup");
    const double firstMs = Ms(Clock::now() - t0);
    t0 = Clock::now();
    const auto second = net_test::Fetch(service.port(), "GET", "/psql/auto_regroup");
    const double passesMs = Ms(Clock::now() - t0);
    // Either request answering other than 200 fails the run, with its body.
    for (const auto *reply : {&first, &second}) {
        if (reply->status != 200) {
            return vexa_bench::Failed(kName, "auto_regroup answered " + std::to_string(reply->status) + ": " +
                                                 reply->body);
        }
    }
    // Parsing with exceptions off turns an invalid body into a discarded value, not an object.
    // result is then empty and proposed is 0, with nothing thrown.
    const json answer = json::parse(second.body, nullptr, false);
    const json result = answer.is_object() ? answer.value("result", json::object()) : json::object();
    std::size_t proposed = 0;
    for (const auto &uids : result) proposed += uids.size();

    // One exact computation of every pairwise similarity.
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> m(all.size(), kDim);
    // Copies each embedding into one row of a row-major matrix. Map reads kDim floats, so every
    // embedding must hold kDim values.
    for (std::size_t i = 0; i < all.size(); ++i) {
        m.row(static_cast<Eigen::Index>(i)) = Eigen::Map<const Eigen::RowVectorXf>(all[i].data(), kDim);
    }
    t0 = Clock::now();
    // One product gives every dot product; only the product and the shift are timed. The result is
    // 10,000 × 10,000 floats, about 400 MB.
    const Eigen::MatrixXf sims = (m * m.transpose()).array() + 1.0f;
    const double exactMs = Ms(Clock::now() - t0);
    // Counts every cell of the full matrix, so each pair i≠j is counted twice, and diagonal cells
    // count when they pass.
    const long above = (sims.array() > 1.35f).count();

    std::printf("regrouping, %d unnamed subjects, %zu instances (status %d / %d)\n",
                kSmallSubjects + kLargeSubjects, all.size(), first.status, second.status);
    std::printf("  grouped select         %9.1f ms\n", selectMs);
    std::printf("  COPY TO STDOUT         %9.1f ms\n", copyMs);
    // The goals are only printed; the function returns 0 whatever the ratios.
    std::printf("  ratio select / COPY    %9.2f  (goal <= 2)\n", selectMs / copyMs);
    std::printf("  first request          %9.1f ms (select included)\n", firstMs);
    std::printf("  cached request         %9.1f ms (%zu subjects, %zu uids proposed)\n", passesMs, result.size(),
                proposed);
    std::printf("  all pairs, exact       %9.1f ms (%ld pairs above 1.35)\n", exactMs, above);
    std::printf("  ratio passes / exact   %9.2f  (goal <= 2)\n", passesMs / exactMs);

    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    vexa_bench::Program program(
        kName,
        "Automatic regrouping (GET /psql/auto_regroup) on 1,000 unnamed subjects of 10,000 instances, small\n"
        "and large, with near-duplicate faces: its grouped select against COPY of the same rows TO STDOUT,\n"
        "and a second request inside the select interval (the cached groups, the temporary database and\n"
        "the three passes) against one exact computation of all pairwise similarities. Its database is its\n"
        "own, dropped afterwards.",
        "scripts/with-test-postgres.sh build/bench/regroup/regroup_bench");
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    return program.Run(Measure);
}

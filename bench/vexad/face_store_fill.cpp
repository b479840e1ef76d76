// Fills a face store for the face service benchmarks: `--faces N` searchable
// rows (10000, 100000, 1000000, ...) plus N / 10 with invalid embeddings, by
// COPY in the daemon's own row format, from a fixed seed (`--seed`).
//   scripts/with-test-postgres.sh sh -c '
//     build/bench/vexad/face_store_fill --faces 1000000 --db vx_fill &&
//     build/bench/vexad/face_service_bench --faces 1000000 --db vx_fill'
// Without the test cluster, `--host` and `--port` name the server; the role and
// database (both `--db`) are created by the face store's bootstrap when the
// connecting user may, else they must exist and the face table must be empty.
// A fill that fails drops the database and role it created (--help).
#include "../support/face_store_fill.h"

#include "bench_support/program.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr const char *kName = "face_store_fill";

struct Options {
    vexa_bench::FillPlan plan;
    std::string db = "vx_fill", host, port;
    unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
};

int Fill(const Options &options) {
    std::string host = options.host, port = options.port;
    if (host.empty()) {
        const auto cluster = vexa_bench::FindTestCluster(kName);
        if (!cluster) return 1;
        host = cluster->host;
        port = cluster->port;
    }
    const vexa_bench::PgEnv env{host, port, options.db, options.db};
    // What was there before, so that a failed fill drops only what it made;
    // a server whose administrative role cannot tell keeps everything.
    std::optional<vexa_bench::StoreNames> before;
    try {
        before = vexa_bench::FindStoreNames(env);
    } catch (const std::exception &) {
    }
    const auto dropMade = [&] {
        if (before && (!before->database || !before->role)) {
            vexa_bench::DropStoreOrSay(kName, env, !before->database, !before->role);
        }
    };
    try {
        vexa_bench::OpenStore(env);
    } catch (const std::exception &e) {
        dropMade();
        return vexa_bench::Failed(kName, e.what());
    }
    const auto t0 = vexa_bench::Clock::now();
    try {
        vexa_bench::FillFaceStore(env, options.plan, options.threads);
    } catch (const std::exception &e) {
        dropMade();
        return vexa_bench::Failed(kName, vexa_bench::Trimmed(e.what()));
    }
    std::printf("filled %s with %ld rows (%ld searchable) in %.1f s\n", env.db.c_str(), options.plan.Rows(),
                options.plan.faces, vexa_bench::Ms(vexa_bench::Clock::now() - t0) / 1000.0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    vexa_bench::Program program(
        kName,
        "Fills a face store for face_service_bench: --faces searchable rows (faces / 5 subjects of 5, half\n"
        "named) plus faces / 10 rows with invalid embeddings, by COPY in the rows the daemon's save writes,\n"
        "from a fixed seed. Prints the time the fill took. The store is kept; a fill that fails drops the\n"
        "database and role it created.",
        "scripts/with-test-postgres.sh sh -c 'build/bench/vexad/face_store_fill --faces 1000000 --db vx_fill &&\n"
        "     build/bench/vexad/face_service_bench --faces 1000000 --db vx_fill'\n"
        "  or, against any server whose user may create the role and database:\n"
        "     build/bench/vexad/face_store_fill --host H --port P [options]");
    Options options;
    CLI::App &app = program.app();
    app.add_option("--faces", options.plan.faces, "searchable rows")
        ->check(vexa_bench::Whole(2 * vexa_bench::kFillPerSubject, vexa_bench::kFillMaxFaces))
        ->capture_default_str();
    app.add_option("--seed", options.plan.seed, "seed of the embeddings (face_service_bench rebuilds those of the default)")
        ->check(vexa_bench::Whole(0, 4294967295LL))
        ->capture_default_str();
    app.add_option("--db", options.db, "role and database to fill")->check(vexa_bench::PgName())->capture_default_str();
    auto *host = app.add_option("--host", options.host, "server to fill (default: the test cluster)");
    host->check([](const std::string &text) { return text.empty() ? std::string("the host is empty") : std::string(); });
    auto *port = app.add_option("--port", options.port, "its port")->check(vexa_bench::Whole(1, 65535));
    host->needs(port);
    port->needs(host);
    app.add_option("--threads", options.threads, "COPY connections side by side (default: the cores, at most 8)")
        ->check(vexa_bench::Whole(1, 64))
        ->capture_default_str();
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    return program.Run([&] { return Fill(options); });
}

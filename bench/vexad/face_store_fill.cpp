// Fills a face store for the face service benchmarks: `--faces N` searchable
// rows (10000, 100000, 1000000, ...) plus N / 10 with invalid embeddings, by
// COPY in the daemon's own row format, from a fixed seed (`--seed`).
//   scripts/with-test-postgres.sh sh -c '
//     build/bench/vexad/face_store_fill --faces 1000000 --db vx_fill &&
//     build/bench/vexad/face_service_bench --faces 1000000 --db vx_fill'
// Without the test cluster, `--host` and `--port` name the server; the role and
// database (both `--db`) are created by the face store's bootstrap when the
// connecting user may, else they must exist and the face table must be empty.
#include "../support/face_store_fill.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char **argv) {
    vexa_bench::FillPlan plan;
    std::string db = "vx_fill", host, port;
    unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--faces") {
            plan.faces = std::atol(value.c_str());
        } else if (flag == "--seed") {
            plan.seed = static_cast<unsigned>(std::atol(value.c_str()));
        } else if (flag == "--db") {
            db = value;
        } else if (flag == "--host") {
            host = value;
        } else if (flag == "--port") {
            port = value;
        } else if (flag == "--threads") {
            threads = static_cast<unsigned>(std::atoi(value.c_str()));
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (host.empty() || port.empty()) {
        const auto cluster = vexa_bench::TestCluster();
        if (!cluster) return 2;
        host = cluster->first;
        port = cluster->second;
    }
    if (plan.faces < vexa_bench::kFillPerSubject * 2) {
        std::fprintf(stderr, "--faces must be at least %d\n", vexa_bench::kFillPerSubject * 2);
        return 2;
    }
    vexa_bench::PgEnv env{host, port, db, db};
    {
        qelt::vexa::FacePsqlManager store;
        if (!store.Init(env.role, env.db, env.host, env.port)) {
            std::fprintf(stderr, "face store at %s:%s not reachable\n", host.c_str(), port.c_str());
            return 1;
        }
    }
    const auto t0 = vexa_bench::Clock::now();
    try {
        vexa_bench::FillFaceStore(env, plan, threads);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("filled %s with %ld rows (%ld searchable) in %.1f s\n", db.c_str(), plan.Rows(), plan.faces,
                vexa_bench::Ms(vexa_bench::Clock::now() - t0) / 1000.0);
    return 0;
}

// The face service against plain PostgreSQL and an exact scan, on a store of
// `--faces N` searchable rows (default 100,000) made by face_store_fill's
// layout (or an already filled database, `--db NAME`):
//  - start-up: FaceOp::Init against COPY vx_face_db TO STDOUT into memory
//    (COPY before and after), and the peak resident memory it took;
//  - search: POST /search/subjects of one face against an exact scan (one
//    matrix-vector product on one thread, and split over the search pool's
//    threads) of the same embeddings, alternately;
//  - save: 1,000 faces in one POST /psql/savefacedata (half matching stored
//    subjects, half unseen in groups) against its inherent work: one exact
//    scan of the 1,000 faces (blocked matrix products on all cores) plus one
//    multi-row INSERT of the same rows, alternately;
//  - concurrency: /ping and searches sent while a 1,000-face save runs, and
//    8 clients saving 100 faces per request.
// Three more modes (`--mode`); two measure small saves as events send them:
//  - small-save: saves of 1, 10 and 100 faces (half near stored subjects,
//    half new), one at a time, each against the exact scan of the same faces
//    on all cores, alternately (`--small-rounds`, 20 each);
//  - mixed: 4 clients each saving 5 faces then pausing 100 ms, beside 4
//    clients each searching one face then pausing 20 ms, for `--seconds`
//    (60): saves per second, the saves' p50 and p99 against a lone 10-face
//    save's p50, and the searches' p99 against the same searchers with no
//    saves running (measured first, as long).
//  - search: the start-up and the search figures only (no COPY timing), to
//    compare searches of two builds alternately on one filled store.
// FaceOp runs behind the project's HTTP server with the daemon's settings
// (`--handlers 0` runs every handler on the one worker, as before).
// `--startup-only 1` stops after the start-up figures.
//   scripts/with-test-postgres.sh build/bench/vexad/face_service_bench [--faces N] [--db NAME [--role R]]
//     [--queries Q (searches, 1000)] [--rounds R (1,000-face saves, 5)]
//     [--mode full|small-save|mixed|search] [--small-rounds R] [--seconds S]
// (--help for the ranges).
#include "../support/face_service.h"
#include "../support/face_store_fill.h"
#include "../support/pg_bench.h"
#include "bench_support/program.h"
#include "net_test_util.h"
#include "qelt/common/service_utils.h"
#include "qelt/net/http_server.h"
#include "qelt/optiva/search_pool.h"
#include "qelt/psql/face_psql_manager.h"
#include "qelt/psql/psql_text.h"
#include "qelt/vexa/face_op.h"

#include <Eigen/Dense>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using vexa_bench::Clock;
using vexa_bench::Ms;
using Env = vexa_bench::PgEnv;
using Embedding = std::vector<float>;

// kName is the program name in messages and the prefix of the database made when no --db is given;
// kDim matches the fill, so rebuilt embeddings line up with the stored rows.
constexpr const char *kName = "face_service_bench";
constexpr int kDim = vexa_bench::kFillDim;
constexpr int kSaveFaces = 1000;

// A request to the service; status 0, and the reason as the body, when no
// answer came (clients on threads must not throw).
net_test::Reply Fetch(unsigned short port, const std::string &method, const std::string &target,
                      const std::string &body = "", const std::string &contentType = "") {
    // Any exception from the request, such as a refused connection, becomes a reply whose status
    // stays at its default and whose body is the reason.
    try {
        return net_test::Fetch(port, method, target, body, contentType);
    } catch (const std::exception &e) {
        net_test::Reply none;
        none.body = e.what();
        return none;
    }
}

// NaN when nothing was timed (a client that never got its turn).
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    // Nearest rank by index floor(p × n), clamped to the last element: for 10 values p 0.5 picks
    // index 5, p 0.99 picks index 9, and p 1.0 (10, clamped) gives the maximum. The vector is
    // taken by value, so the caller's order is untouched.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using Random = vexa_bench::RandomEmbeddings<kDim>;

// The embedding as SQL text, spliced into the hand-built INSERT of the save baseline.
std::string EmbedText(const Embedding &e) { return qelt::vexa::Val2QueryStr(e); }

// Every face carries the same blurness and camera; person_embedding is added only when given, and
// a save request passes one person for all its faces.
json FaceJson(const Embedding &e, const Embedding *person) {
    json f = {{"embedding", e}, {"blurness", 50.0}, {"camera_id", "cam-7"}};
    if (person) f["person_embedding"] = *person;
    return f;
}


long ProcStatusKb(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The key must start the line; atol skips the spaces after it and stops at " kB", and 0
        // comes back when the key or the file is missing.
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return 0;
}

// Restarts VmHWM from the current resident size.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Resident size now and its peak since the last mark; then marks again.
void ReportRss(const char *phase) {
    std::printf("  resident after %s: %.1f MiB (peak %.1f MiB during it)\n", phase, ProcStatusKb("VmRSS:") / 1024.0,
                ProcStatusKb("VmHWM:") / 1024.0);
    // Marking again after printing makes each ReportRss peak cover only the phase since the
    // previous mark.
    ResetPeakRss();
}

// Resident size sampled on a thread, to see where a peak falls.
class RssTrace {
public:
    static constexpr int kEveryMs = 250;
    // thread_ is the last member, so the mutex, condition variable, flag and samples exist before
    // the sampling thread starts in the constructor.
    RssTrace() : thread_([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The first sample is taken at once, then one every kEveryMs until wait_for's predicate
        // sees stop_ set.
        do {
            samples_.push_back(ProcStatusKb("VmRSS:"));
        } while (!wake_.wait_for(lock, std::chrono::milliseconds(kEveryMs), [this] { return stop_; }));
    }) {}
    ~RssTrace() { Stop(); }
    // stop_ is set under the lock, so a wake-up cannot be lost between the predicate check and the
    // wait; the joinable check makes a second Stop, as from the destructor, harmless.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Reads samples_ without the lock, so it is called only after Stop. Each sample is whole MiB
    // above `baseKb`, truncated: 612,000 kB above a 100,000 kB base prints 500.
    std::string Text(long baseKb) const {
        std::string out;
        for (const long kb : samples_) out += std::to_string((kb - baseKb) / 1024) + " ";
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<long> samples_;
    std::thread thread_;
};

double CopyToStdoutMs(const Env &env, long expectedRows) {
    // Only the COPY and draining it into memory are timed; connecting happens before t0.
    const vexa_bench::PgConn conn = vexa_bench::Connect(env);
    const auto t0 = Clock::now();
    vexa_bench::ExecExpecting(conn.get(), "COPY vx_face_db TO STDOUT", PGRES_COPY_OUT);
    std::vector<std::string> lines;
    vexa_bench::DrainCopyOut(conn.get(), [&](const char *row, std::size_t size) { lines.emplace_back(row, size); });
    const double ms = Ms(Clock::now() - t0);
    // A row count other than the expected one is reported but does not stop the run.
    if (static_cast<long>(lines.size()) != expectedRows) std::fprintf(stderr, "copy read %zu rows\n", lines.size());
    return ms;
}

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Best stored row of each query by blocked products on all cores.
std::vector<Eigen::Index> ExactBest(const Matrix &stored, const Matrix &queries) {
    // The stored rows are cut into blocks of 8,192: 100,000 rows make 13 blocks, the last of 1,696
    // rows.
    const Eigen::Index n = stored.rows(), block = 8192;
    const Eigen::Index blocks = (n + block - 1) / block;
    // hardware_concurrency may report 0, hence at least one thread.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // Each thread keeps its own best similarity and row per query, so no locking is needed until
    // the merge after the joins; the start of -1e9 is beaten by any real similarity.
    std::vector<Eigen::VectorXf> bestSim(threads, Eigen::VectorXf::Constant(queries.rows(), -1e9f));
    std::vector<std::vector<Eigen::Index>> bestRow(threads, std::vector<Eigen::Index>(queries.rows(), 0));
    std::atomic<Eigen::Index> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Threads claim block numbers from the shared counter until it passes the last block,
            // so a slow thread simply takes fewer blocks.
            for (Eigen::Index b; (b = next++) < blocks;) {
                const Eigen::Index rows = std::min(block, n - b * block);
                // One product per block scores every query against every row of that block: 1,000
                // queries against a full block give a 1,000 × 8,192 matrix.
                const Eigen::MatrixXf sims = queries * stored.middleRows(b * block, rows).transpose();
                for (Eigen::Index q = 0; q < sims.rows(); ++q) {
                    Eigen::Index at = 0;
                    const float best = sims.row(q).maxCoeff(&at);
                    if (best > bestSim[t][q]) {
                        bestSim[t][q] = best;
                        bestRow[t][q] = b * block + at;
                    }
                }
            }
        });
    }
    for (auto &th : pool) th.join();
    std::vector<Eigen::Index> result(queries.rows(), 0);
    // Merging keeps the highest similarity over all threads; on equal similarities the lower
    // thread number wins.
    for (Eigen::Index q = 0; q < queries.rows(); ++q) {
        float best = -1e9f;
        for (unsigned t = 0; t < threads; ++t) {
            if (bestSim[t][q] > best) {
                best = bestSim[t][q];
                result[q] = bestRow[t][q];
            }
        }
    }
    return result;
}

// A save request of `faces` faces, `near` of them near stored subjects and
// the rest new, in groups; the embeddings go to `embeddings` when given.
using SaveBody = std::function<std::string(int faces, int near, std::vector<Embedding> *embeddings)>;
using SearchBody = std::function<std::string(std::mt19937 &gen)>;

// Times the whole round trip, connection included; a status other than 200 is reported but its
// time is still kept.
double SaveMs(unsigned short port, const std::string &body) {
    const auto t0 = Clock::now();
    const auto reply = Fetch(port, "POST", "/psql/savefacedata", body, "application/json");
    const double ms = Ms(Clock::now() - t0);
    if (reply.status != 200) std::fprintf(stderr, "save answered %d\n", reply.status);
    return ms;
}

// For each size, each round sends one save, then scans the very embeddings it sent against the
// stored matrix on all cores; the printed ratio divides the two medians.
void SmallSaves(unsigned short port, const Matrix &stored, const SaveBody &saveBody, int rounds) {
    std::printf("small saves, one at a time (half near stored subjects, half new), %d of each size\n", rounds);
    for (const int faces : {1, 10, 100}) {
        std::vector<double> saveMs, scanMs;
        for (int round = 0; round < rounds; ++round) {
            std::vector<Embedding> embeddings;
            // One face alternates between near and new.
            const std::string body = saveBody(faces, faces == 1 ? round % 2 : faces / 2, &embeddings);
            saveMs.push_back(SaveMs(port, body));
            // Each embedding is read as kDim floats; saveBody fills `embeddings` with exactly
            // `faces` of them.
            Matrix queries(faces, kDim);
            for (int i = 0; i < faces; ++i) {
                queries.row(i) = Eigen::Map<const Eigen::RowVectorXf>(embeddings[static_cast<std::size_t>(i)].data(), kDim);
            }
            const auto t0 = Clock::now();
            ExactBest(stored, queries);
            scanMs.push_back(Ms(Clock::now() - t0));
        }
        const double save = Percentile(saveMs, 0.5), scan = Percentile(scanMs, 0.5);
        std::printf("  %3d faces: save p50 %8.2f ms (p99 %8.2f), exact scan of the same faces p50 %8.2f ms, ratio %.2f\n",
                    faces, save, Percentile(saveMs, 0.99), scan, save / scan);
    }
    std::printf("  (goals: 10 faces <= 2 at 100k and <= 1.2 at 1M; 100 faces <= 1.5)\n");
}

struct LoadFigures {
    std::vector<double> saveMs, searchMs;
};

// `savers` clients saving 5 faces then pausing 100 ms and `searchers`
// clients searching one face then pausing 20 ms, for `seconds`.
LoadFigures RunClients(unsigned short port, int savers, int searchers, int seconds, const SaveBody &saveBody,
                       const SearchBody &searchBody) {
    // The mutex guards both the save bodies, whose generator and tracker counter are shared
    // through the captured lambda, and the two figure vectors.
    LoadFigures figures;
    std::mutex mutex;  // the bodies' generator and the figures
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < savers; ++c) {
        clients.emplace_back([&] {
            // The deadline is checked only before each request, so a client can run past it by one
            // request and its pause.
            while (Clock::now() < end) {
                std::string body;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // The count of saves recorded so far alternates the near faces between 2 and 3
                    // of the 5.
                    body = saveBody(5, 2 + static_cast<int>(figures.saveMs.size() % 2), nullptr);
                }
                const double ms = SaveMs(port, body);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    figures.saveMs.push_back(ms);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    for (int c = 0; c < searchers; ++c) {
        clients.emplace_back([&, c] {
            // Each searcher owns a generator seeded by its number, so building search bodies needs
            // no lock and the picks repeat from run to run.
            std::mt19937 gen(1000 + static_cast<unsigned>(c));
            while (Clock::now() < end) {
                const std::string body = searchBody(gen);
                const auto t0 = Clock::now();
                Fetch(port, "POST", "/search/subjects", body, "application/json");
                const double ms = Ms(Clock::now() - t0);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    figures.searchMs.push_back(ms);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    for (auto &client : clients) client.join();
    return figures;
}

// Runs in order: 20 lone 10-face saves with 5 near, then the searchers alone for `seconds`, then
// savers and searchers together for `seconds`; each ratio divides by a figure from an earlier
// step.
void MixedLoad(unsigned short port, const SaveBody &saveBody, const SearchBody &searchBody, int seconds) {
    std::vector<double> lone;
    for (int round = 0; round < 20; ++round) lone.push_back(SaveMs(port, saveBody(10, 5, nullptr)));
    const double loneP50 = Percentile(lone, 0.5);
    const LoadFigures quiet = RunClients(port, 0, 4, seconds, saveBody, searchBody);
    const LoadFigures mixed = RunClients(port, 4, 4, seconds, saveBody, searchBody);
    const double quietP99 = Percentile(quiet.searchMs, 0.99);
    const double saveP50 = Percentile(mixed.saveMs, 0.5), saveP99 = Percentile(mixed.saveMs, 0.99);
    const double searchP99 = Percentile(mixed.searchMs, 0.99);
    std::printf("mixed load for %d s: 4 clients saving 5 faces then pausing 100 ms, 4 searching then pausing 20 ms\n",
                seconds);
    // Saves per second divide the count by the nominal length, not by the measured time.
    std::printf("  saves      %zu, %.1f saves/s\n", mixed.saveMs.size(), mixed.saveMs.size() / static_cast<double>(seconds));
    std::printf("  save       p50 %8.2f ms  p99 %8.2f ms; lone 10-face save p50 %8.2f ms; ratio p50 / lone %.2f (goal <= 1.5, p99 <= 1000 ms)\n",
                saveP50, saveP99, loneP50, saveP50 / loneP50);
    std::printf("  search     p50 %8.2f ms  p99 %8.2f ms (%zu); with no saves p50 %8.2f ms  p99 %8.2f ms (%zu); ratio p99 %.2f (goal <= 2)\n",
                Percentile(mixed.searchMs, 0.5), searchP99, mixed.searchMs.size(), Percentile(quiet.searchMs, 0.5),
                quietP99, quiet.searchMs.size(), searchP99 / quietP99);
}

void PrintLoad() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    std::printf("load average %s\n", line.c_str());
}

struct Options {
    vexa_bench::FillPlan plan;
    std::string filled, role;
    // handlers 0 is passed on as is and also skips SetHandlerPools below.
    int handlers = 32;  // as the daemon
    bool apart = false, startupOnly = false;
    int searchQueries = 1000, rounds = 5, smallRounds = 20, seconds = 60;
    std::string mode = "full";
};

int Measure(const Options &options) {
    const vexa_bench::FillPlan &plan = options.plan;
    const std::string &filled = options.filled, &mode = options.mode;
    const int searchQueries = options.searchQueries, rounds = options.rounds;
    // FindTestCluster has already printed why, so only the status is returned.
    const auto cluster = vexa_bench::FindTestCluster(kName);
    if (!cluster) {
        return 1;
    }
    qelt::vexa::KeepLargeBlocksOffTheHeap();  // as the daemon does
    // The folder and everything under it go when Measure returns; its path is the service's root
    // and the apart manager's.
    const vexa_bench::TempDir folder("vexa-face-bench");
    const std::string &root = folder.path();
    // Goes after the service below, which holds connections to it.
    std::optional<vexa_bench::OwnStore> own;
    Env env;
    if (filled.empty()) {
        // The process id in the database name keeps two runs on one cluster apart.
        own.emplace(kName, cluster->host, cluster->port, "vx_bench_" + std::to_string(getpid()));
        env = own->env();
        const auto t0 = Clock::now();
        vexa_bench::FillFaceStore(env, plan, 4);
        std::printf("filled %ld rows in %.1f s\n", plan.Rows(), Ms(Clock::now() - t0) / 1000.0);
    } else {
        // A filled database is used as it is: a copy of it (CREATE DATABASE
        // ... TEMPLATE) keeps the filler's role as owner, hence --role. The
        // store's start-up would make a missing one, empty.
        env = Env{cluster->host, cluster->port, options.role.empty() ? filled : options.role, filled};
        const vexa_bench::StoreNames found = vexa_bench::FindStoreNames(env);
        if (!found.database) {
            return vexa_bench::Failed(kName, "no database " + env.db + " at " + env.Where() +
                                                 ": fill it first (face_store_fill --faces " +
                                                 std::to_string(plan.faces) + " --db " + env.db + ")");
        }
        if (!found.role) {
            return vexa_bench::Failed(kName, "no role " + env.role + " at " + env.Where());
        }
        vexa_bench::OpenStore(env);
    }
    PrintLoad();

    // ---------------------------------------------------------------- start-up
    const long storedRows = plan.Rows();
    // The search mode times searches only: no COPY beside the start-up.
    const bool searchOnly = mode == "search";
    // Init is compared with the mean of two COPYs, one just before it and one just after.
    const double copyBefore = searchOnly ? 0.0 : CopyToStdoutMs(env, storedRows);
    // The baseline's own rows are gone: the peak and the base are Init's.
    malloc_trim(0);
    // The resident size is read after malloc_trim and the peak reset, so the base and the peak
    // belong to the service's start-up only.
    const long rssBefore = ProcStatusKb("VmRSS:");
    ResetPeakRss();
    // The trace starts here, so its samples span the building of the service just below.
    RssTrace trace;
    qelt::net::HttpServerSettings settings;  // as the daemon's
    settings.maxBodySize = 64 * 1024 * 1024;
    if (options.handlers > 0) {
        qelt::vexa::FaceOp::SetHandlerPools(settings);
    }
    settings.handlerThreads = options.handlers;
    // Building the service is what initMs reports; HTTP traffic below goes to service.port().
    const vexa_bench::FaceService service(env, root, settings);
    // Read straight after the service is built, VmHWM is the peak of its start-up since the reset
    // above; the trace is stopped just after.
    const long peakKb = ProcStatusKb("VmHWM:");
    trace.Stop();
    const double copyAfter = searchOnly ? 0.0 : CopyToStdoutMs(env, storedRows);
    const double copyMs = (copyBefore + copyAfter) / 2;
    // The embeddings' size as floats: 100,000 rows give 100,000 × kDim × 4 bytes.
    const double rawBytes = static_cast<double>(storedRows) * kDim * sizeof(float);
    std::printf("start-up, %ld stored verified rows\n", storedRows);
    std::printf("  FaceOp::Init           %9.1f ms\n", service.initMs());
    if (searchOnly) {
        std::printf("  COPY TO STDOUT         not timed (--mode search)\n");
    } else {
        std::printf("  COPY TO STDOUT         %9.1f ms (before %.1f, after %.1f)\n", copyMs, copyBefore, copyAfter);
        std::printf("  ratio Init / COPY      %9.2f  (goal <= 1.2)\n", service.initMs() / copyMs);
    }
    std::printf("  peak RSS               %9.1f MiB (%.1f before Init)\n", peakKb / 1024.0, rssBefore / 1024.0);
    // kB times 1,024 turns the resident growth into bytes so it divides the raw size.
    std::printf("  ratio (peak - before) / raw embedding bytes %.2f  (goal <= 2)\n",
                (peakKb - rssBefore) * 1024.0 / rawBytes);
    std::printf("  RSS during Init (MiB above before, every %d ms): %s\n", RssTrace::kEveryMs,
                trace.Text(rssBefore).c_str());
    if (options.apart) {
        // Select and parse apart from the index build, on a second manager.
        double selectMs = 0, buildMs = 0;
        const auto store = vexa_bench::OpenStore(env);
        auto manager = qelt::optiva::CreateFaceDatabaseManager("default");
        manager->SetRootDir(root + "/apart");
        // Four selects split the verified rows by subject_name null or not and is_valid_embed true
        // or false; each set is loaded into a fresh "db" on the second manager, and the times of
        // the four add up.
        for (const char *cond : {"WHERE subject_name IS NULL AND is_verified IS TRUE AND is_valid_embed IS TRUE ORDER BY subject_id",
                                 "WHERE subject_name IS NOT NULL AND is_verified IS TRUE AND is_valid_embed IS TRUE ORDER BY subject_id",
                                 "WHERE subject_name IS NULL AND is_verified IS TRUE AND is_valid_embed IS FALSE ORDER BY subject_id",
                                 "WHERE subject_name IS NOT NULL AND is_verified IS TRUE AND is_valid_embed IS FALSE ORDER BY subject_id"}) {
            std::vector<std::shared_ptr<qelt::optiva::ObjectIDs>> rows;
            auto t0 = Clock::now();
            store->Select({}, cond, rows);
            selectMs += Ms(Clock::now() - t0);
            t0 = Clock::now();
            manager->CreateDB("db");
            manager->InsertObjectIDs("db", rows);
            buildMs += Ms(Clock::now() - t0);
            // Dropping the databases after each set makes every CreateDB start empty.
            manager->DeleteAllDB();
        }
        std::printf("    select + parse       %9.1f ms\n", selectMs);
        std::printf("    index build          %9.1f ms\n", buildMs);
    }

    if (options.startupOnly) {
        return 0;
    }

    // The stored searchable embeddings, rebuilt from the fill's seed.
    std::vector<std::pair<int, Embedding>> searchable;
    searchable.reserve(static_cast<std::size_t>(plan.faces));
    for (long k = 0; k < plan.Subjects(); ++k) {
        for (auto &e : vexa_bench::FillSubjectFaces(plan, k)) {
            searchable.emplace_back(static_cast<int>(vexa_bench::kFillFirstSubject + k), std::move(e));
        }
    }
    // Seed 7 makes queries and save bodies repeat across runs; its generator is shared by `pick`,
    // the search loop and saveRequest.
    Random rnd(7);

    // ------------------------------------------------------------------ search
    Matrix matrix(searchable.size(), kDim);
    for (std::size_t i = 0; i < searchable.size(); ++i) {
        matrix.row(static_cast<Eigen::Index>(i)) = Eigen::Map<const Eigen::RowVectorXf>(searchable[i].second.data(), kDim);
    }
    std::vector<double> routeMs, scanMs, poolScanMs;
    int agree = 0;
    qelt::optiva::SearchPool &pool = qelt::optiva::SearchPool::Shared();
    // The scan is split into one more chunk than the pool has workers; each chunk writes only its
    // own segment of pooledSims, so they share it without locking.
    const std::size_t chunks = pool.Workers() + 1;
    Eigen::VectorXf pooledSims(matrix.rows());
    // --faces is at least two subjects' worth, so `searchable` is never empty and this range is
    // valid.
    std::uniform_int_distribution<std::size_t> pick(0, searchable.size() - 1);
    // A search sends one face under the key "1", which is the key looked up in the reply below.
    auto searchBody = [&](const Embedding &query) { return json{{"1", FaceJson(query, nullptr)}}.dump(); };
    // Tracker keys count up over every save request and wrap at 1,000,000, so faces within one
    // request of up to that size get distinct keys.
    int nextTracker = 0;
    // `near` faces are perturbed copies of randomly picked stored embeddings; the rest come in
    // groups of up to 5 around fresh random centres. With faces 10 and near 5 that is 5 near and
    // one group of 5; with faces 1 and near 0, one group of one. Every face of a request shares
    // one random person embedding.
    const SaveBody saveRequest = [&](int faces, int near, std::vector<Embedding> *keep) {
        json body = json::object();
        std::vector<Embedding> embeddings;
        for (int i = 0; i < near; ++i) {
            embeddings.push_back(rnd.Near(searchable[pick(rnd.gen)].second, 0.9f));
        }
        while (static_cast<int>(embeddings.size()) < faces) {
            const Embedding centre = rnd.Unit();
            for (int i = 0; i < 5 && static_cast<int>(embeddings.size()) < faces; ++i) embeddings.push_back(rnd.Near(centre, 0.9f));
        }
        const Embedding person = rnd.Unit();
        for (const auto &e : embeddings) body[std::to_string(nextTracker++ % 1000000)] = FaceJson(e, &person);
        if (keep) *keep = std::move(embeddings);
        return body.dump();
    };
    if (mode == "small-save") {
        SmallSaves(service.port(), matrix, saveRequest, options.smallRounds);
    } else if (mode == "mixed") {
        const SearchBody randomSearch = [&](std::mt19937 &gen) {
            std::uniform_int_distribution<std::size_t> any(0, searchable.size() - 1);
            return searchBody(searchable[any(gen)].second);
        };
        MixedLoad(service.port(), saveRequest, randomSearch, options.seconds);
    }
    // small-save and mixed stop after their own figures; full and search go on to the search
    // comparison.
    if (mode != "full" && mode != "search") {
        PrintLoad();
        return 0;
    }
    // Each query is near a random stored embedding and is answered three ways in turn: one-thread
    // scan, pooled scan, then the service route.
    for (int q = 0; q < searchQueries; ++q) {
        const auto &target = searchable[pick(rnd.gen)];
        const Embedding query = rnd.Near(target.second, 0.9f);
        auto t0 = Clock::now();
        // Every stored row's dot product with the query in one matrix-vector product; maxCoeff
        // then gives the best row.
        const Eigen::VectorXf sims = matrix * Eigen::Map<const Eigen::VectorXf>(query.data(), kDim);
        Eigen::Index best = 0;
        sims.maxCoeff(&best);
        scanMs.push_back(Ms(Clock::now() - t0));
        const int exactSubject = searchable[static_cast<std::size_t>(best)].first;

        t0 = Clock::now();
        const Eigen::Map<const Eigen::VectorXf> queryVector(query.data(), kDim);
        std::vector<Eigen::Index> bests(chunks);
        pool.ParallelFor(chunks, [&](std::size_t c) {
            // Chunk bounds are rows × c / chunks, so sizes differ by at most one: 100,000 rows in
            // 5 chunks start at 0, 20,000, 40,000, 60,000 and 80,000.
            const Eigen::Index begin = matrix.rows() * static_cast<Eigen::Index>(c) / static_cast<Eigen::Index>(chunks);
            const Eigen::Index end = matrix.rows() * static_cast<Eigen::Index>(c + 1) / static_cast<Eigen::Index>(chunks);
            pooledSims.segment(begin, end - begin).noalias() = matrix.middleRows(begin, end - begin) * queryVector;
            Eigen::Index local = 0;
            pooledSims.segment(begin, end - begin).maxCoeff(&local);
            bests[c] = begin + local;
        });
        // Each chunk's local best is compared on the shared similarity vector to pick the overall
        // best row.
        Eigen::Index pooledBest = bests.front();
        for (Eigen::Index b : bests) {
            if (pooledSims[b] > pooledSims[pooledBest]) pooledBest = b;
        }
        poolScanMs.push_back(Ms(Clock::now() - t0));
        // A disagreement between the two scans is printed but the run goes on.
        if (searchable[static_cast<std::size_t>(pooledBest)].first != exactSubject) std::fprintf(stderr, "scans differ\n");

        t0 = Clock::now();
        const auto reply = Fetch(service.port(), "POST", "/search/subjects", searchBody(query), "application/json");
        routeMs.push_back(Ms(Clock::now() - t0));
        if (reply.status != 200) {
            return vexa_bench::Failed(kName, "a search answered " + std::to_string(reply.status) + ": " + reply.body);
        }
        // A body that is not JSON makes json::parse throw, which Program::Run turns into status 1.
        const json found = json::parse(reply.body)["searched_instances"];
        // A match counts only when the reply holds key "1" and its subject_id equals the exact
        // scan's subject.
        agree += found.contains("1") && found["1"]["subject_id"] == exactSubject;
    }
    std::printf("search, %zu enrolled, %d queries\n", searchable.size(), searchQueries);
    std::printf("  route    p50 %7.2f ms  p99 %7.2f ms\n", Percentile(routeMs, 0.5), Percentile(routeMs, 0.99));
    std::printf("  exact    p50 %7.2f ms  p99 %7.2f ms (one thread)\n", Percentile(scanMs, 0.5), Percentile(scanMs, 0.99));
    std::printf("  exact    p50 %7.2f ms  p99 %7.2f ms (%zu threads)\n", Percentile(poolScanMs, 0.5),
                Percentile(poolScanMs, 0.99), chunks);
    // The route is compared with the faster of the two scans at each percentile.
    const double bestP50 = std::min(Percentile(scanMs, 0.5), Percentile(poolScanMs, 0.5));
    const double bestP99 = std::min(Percentile(scanMs, 0.99), Percentile(poolScanMs, 0.99));
    std::printf("  ratio to the best scan p50 %.2f, p99 %.2f (goal <= 1), same subject as the exact scan %.1f%%\n",
                Percentile(routeMs, 0.5) / bestP50, Percentile(routeMs, 0.99) / bestP99, 100.0 * agree / searchQueries);
    if (searchOnly) {
        PrintLoad();
        return 0;
    }

    // -------------------------------------------------------------------- save
    ResetPeakRss();
    std::vector<double> saveMs, insertMs, gemmMs;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Embedding> embeddings;
        // 1,000 faces with 500 near stored subjects; their embeddings are kept for the baseline
        // scan.
        const std::string body = saveRequest(kSaveFaces, kSaveFaces / 2, &embeddings);
        auto t0 = Clock::now();
        const auto reply = Fetch(service.port(), "POST", "/psql/savefacedata", body, "application/json");
        saveMs.push_back(Ms(Clock::now() - t0));
        if (reply.status != 200) {
            return vexa_bench::Failed(kName, "a save answered " + std::to_string(reply.status) + ": " + reply.body);
        }
        // Its inherent work: one exact scan of the faces against the stored ones...
        Matrix queries(kSaveFaces, kDim);
        for (int i = 0; i < kSaveFaces; ++i) queries.row(i) = Eigen::Map<const Eigen::RowVectorXf>(embeddings[i].data(), kDim);
        t0 = Clock::now();
        // The best stored rows found here also supply the subject ids of the baseline INSERT.
        const auto best = ExactBest(matrix, queries);
        gemmMs.push_back(Ms(Clock::now() - t0));
        // ... and the same rows by hand: new ids in one round trip, one multi-row INSERT.
        pqxx::connection c(env.Service());
        // Timing covers the transaction, 100 sequence values in one query, the 1,000-row INSERT
        // and the abort; opening the connection is excluded.
        t0 = Clock::now();
        pqxx::work tx(c);
        tx.exec("SELECT nextval('subject_id_sequence') FROM generate_series(1, " + std::to_string(kSaveFaces / 10) + ")");
        std::string insert =
            "INSERT INTO vx_face_db (subject_id, embed, is_verified, is_valid_embed, tid, camera_id, blurness, roll, "
            "pitch, yaw) VALUES ";
        for (int i = 0; i < kSaveFaces; ++i) {
            // The subject id comes from the matched row's index: row 123,456 gives 23,456 +
            // 3,000,000 = 3,023,456; tid is the face's position.
            insert += (i ? ", (" : "(") + std::to_string(best[i] % 100000 + 3000000) + ", " + EmbedText(embeddings[i]) +
                      ", false, true, " + std::to_string(i) + ", 'cam-7', 50, 0, 0, 0)";
        }
        tx.exec(insert + " RETURNING uid");
        tx.abort();  // the store keeps only the service's rows
        insertMs.push_back(Ms(Clock::now() - t0));
    }
    const double saveMedian = Percentile(saveMs, 0.5), insertMedian = Percentile(insertMs, 0.5),
                 gemmMedian = Percentile(gemmMs, 0.5);
    std::printf("save, %d faces (half matching, half unseen in groups of 5), median of %d\n", kSaveFaces, rounds);
    std::printf("  POST /psql/savefacedata %8.1f ms\n", saveMedian);
    std::printf("  exact scan of the faces %8.1f ms\n", gemmMedian);
    std::printf("  multi-row INSERT        %8.1f ms\n", insertMedian);
    std::printf("  ratio save / (scan + INSERT) %.2f  (goal <= 1.5); save / INSERT %.2f\n",
                saveMedian / (gemmMedian + insertMedian), saveMedian / insertMedian);
    ReportRss("the saves");

    // ------------------------------------------------------------- concurrency
    {
        // The reader alternates /ping and a random search until the save returns; its vectors are
        // touched only by that thread until the join, so they are read afterwards without a lock.
        std::atomic<bool> saving{true};
        std::vector<double> pingMs, searchMs;
        std::thread reader([&] {
            std::mt19937 gen(11);
            std::uniform_int_distribution<std::size_t> any(0, searchable.size() - 1);
            while (saving) {
                auto t0 = Clock::now();
                Fetch(service.port(), "GET", "/ping");
                pingMs.push_back(Ms(Clock::now() - t0));
                const std::string body = searchBody(searchable[any(gen)].second);
                t0 = Clock::now();
                Fetch(service.port(), "POST", "/search/subjects", body, "application/json");
                searchMs.push_back(Ms(Clock::now() - t0));
            }
        });
        // The body is built before the timer starts, so only the request is timed.
        const std::string body = saveRequest(kSaveFaces, kSaveFaces / 2, nullptr);
        const auto t0 = Clock::now();
        const auto reply = Fetch(service.port(), "POST", "/psql/savefacedata", body, "application/json");
        const double longSave = Ms(Clock::now() - t0);
        saving = false;
        reader.join();
        std::printf("during a %d-face save (%.1f ms, status %d)\n", kSaveFaces, longSave, reply.status);
        // The vectors stay empty when the reader never completed a request before the save ended,
        // and the lines are skipped.
        if (!pingMs.empty()) {
            std::printf("  GET /ping           %zu sent, p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (goal p99 <= 1000)\n",
                        pingMs.size(), Percentile(pingMs, 0.5), Percentile(pingMs, 0.99), Percentile(pingMs, 1.0));
            std::printf("  POST /search/subjects %zu sent, p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", searchMs.size(),
                        Percentile(searchMs, 0.5), Percentile(searchMs, 0.99), Percentile(searchMs, 1.0));
        }
        ReportRss("that save");
    }
    {
        constexpr int kClients = 8, kRequests = 5, kFaces = 100;
        std::vector<std::string> bodies;
        // 8 clients × 5 requests × 100 faces make 4,000 faces; the bodies are all built before the
        // timer and on this thread, so the shared generator is never used from two threads.
        for (int i = 0; i < kClients * kRequests; ++i) bodies.push_back(saveRequest(kFaces, kFaces / 2, nullptr));
        std::atomic<int> failed{0};
        std::vector<std::thread> clients;
        const auto t0 = Clock::now();
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int r = 0; r < kRequests; ++r) {
                    const auto reply = Fetch(service.port(), "POST", "/psql/savefacedata",
                                             bodies[static_cast<std::size_t>(c * kRequests + r)], "application/json");
                    // Any status but 200 counts as a failure, including the default status of a
                    // request that got no answer.
                    failed += reply.status != 200;
                }
            });
        }
        for (auto &t : clients) t.join();
        const double seconds = Ms(Clock::now() - t0) / 1000.0;
        std::printf("%d clients saving %d faces per request: %.1f faces/s (%d failed)\n", kClients, kFaces,
                    kClients * kRequests * kFaces / seconds, failed.load());
        ReportRss("the clients' saves");
    }

    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    vexa_bench::Program program(
        kName,
        "The face service (FaceOp behind the project's HTTP server, the daemon's settings) on a store of\n"
        "--faces rows in face_store_fill's layout, each figure against its baseline, run alternately:\n"
        "start-up against COPY TO STDOUT of the store, and its peak memory against the raw embeddings;\n"
        "searches of one face against an exact scan (one thread, and the search pool); 1,000-face saves\n"
        "against an exact scan of the faces plus one multi-row INSERT; /ping and searches during a save,\n"
        "and 8 clients saving. --mode small-save times saves of 1, 10 and 100 faces against the exact scan\n"
        "of the same faces; --mode mixed runs 4 saving and 4 searching clients for --seconds against a lone\n"
        "save and the searchers alone; --mode search stops after the start-up and the searches (no COPY).\n"
        "Without --db it fills a database of its own and drops it afterwards.",
        "scripts/with-test-postgres.sh build/bench/vexad/face_service_bench [options]\n"
        "  on a filled store: scripts/with-test-postgres.sh sh -c\n"
        "    'build/bench/vexad/face_store_fill --faces N --db vx_fill &&\n"
        "     build/bench/vexad/face_service_bench --faces N --db vx_fill [options]'");
    Options options;
    CLI::App &app = program.app();
    app.add_option("--faces", options.plan.faces, "searchable rows of the store (as filled with --db)")
        ->check(vexa_bench::Whole(2 * vexa_bench::kFillPerSubject, vexa_bench::kFillMaxFaces))
        ->capture_default_str();
    // The option is kept so that --role can require it.
    auto *db = app.add_option("--db", options.filled, "a store filled by face_store_fill, used as it is and kept")
                   ->check(vexa_bench::PgName());
    app.add_option("--role", options.role, "the role that owns --db (default: --db)")
        ->check(vexa_bench::PgName())
        ->needs(db);
    app.add_option("--mode", options.mode, "what to measure")
        ->check(CLI::IsMember({"full", "small-save", "mixed", "search"}))
        ->capture_default_str();
    app.add_option("--queries", options.searchQueries, "searches timed")
        ->check(vexa_bench::Whole(1, 1000000))
        ->capture_default_str();
    app.add_option("--rounds", options.rounds, "1,000-face saves timed (full mode)")
        ->check(vexa_bench::Whole(1, 10000))
        ->capture_default_str();
    app.add_option("--small-rounds", options.smallRounds, "saves of each size (small-save mode)")
        ->check(vexa_bench::Whole(1, 100000))
        ->capture_default_str();
    app.add_option("--seconds", options.seconds, "length of each client run (mixed mode)")
        ->check(vexa_bench::Whole(1, 86400))
        ->capture_default_str();
    app.add_option("--handlers", options.handlers, "the server's handler threads (0: each on its connection's worker)")
        ->check(vexa_bench::Whole(0, 256))
        ->capture_default_str();
    app.add_option("--startup-only", options.startupOnly, "1: stop after the start-up figures")
        ->check(vexa_bench::ZeroOrOne())
        ->capture_default_str();
    app.add_option("--apart", options.apart, "1: also time the start-up's select and index build apart")
        ->check(vexa_bench::ZeroOrOne())
        ->capture_default_str();
    // A status here means parsing ended the run, as for --help or a rejected value.
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when the output is a file
    // Run quiets the loggers at --log-level before measuring and turns an exception from Measure
    // into status 1.
    return program.Run([&] { return Measure(options); });
}

// The sharded manager at scale, in memory: insert + index builds of N faces
// with the shard builds one after another and side by side on the pool,
// then subject searches (3 subjects, threshold 1.35) against an exact scan
// of the same embeddings (Eigen matrix-vector product on one thread and
// split over the pool), timed alternately per query. Subjects of 10 faces
// scattered around a centre. Usage: face_sharded_scale_bench [faces] [queries]
// (--help).
#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support/program.h"
#include "face_test_util.h"
#include "qelt/optiva/enroll_db_managers.h"
#include "qelt/optiva/search_pool.h"

namespace {

using namespace qelt::optiva;
using Clock = std::chrono::steady_clock;
using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Faces per subject: face i belongs to subject i / 10 (face 37 to subject 3), and the command line
// accepts no fewer faces than one subject's worth.
constexpr uint32_t kPerSubject = 10;

// Duration in milliseconds as a double, keeping fractions.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The same embeddings on every call for the same seed, so that the exact
// scan's matrix can be made after the records are gone.
template <typename Sink>
void Embeddings(uint32_t faces, Sink sink) {
    // Seeded with the face count, so equal counts give equal embeddings; a new centre is drawn at
    // every tenth face and the faces of a subject scatter around it.
    std::mt19937 rng(faces);
    std::vector<float> centre;
    for (uint32_t i = 0; i < faces; ++i) {
        if (i % kPerSubject == 0) {
            centre = face_test::RandomUnit(rng);
        }
        sink(i, face_test::Near(centre, 0.8f, rng));
    }
}

// Records get ids from 1 and subject id i / 10 with an empty name; the embeddings are moved in,
// not copied.
EnrollDBManagerSDK::ObjectList Records(uint32_t faces) {
    EnrollDBManagerSDK::ObjectList records;
    records.reserve(faces);
    Embeddings(faces, [&](uint32_t i, std::vector<float> embed) {
        records.push_back(face_test::Face(i + 1, static_cast<int32_t>(i / kPerSubject), "", std::move(embed)));
    });
    return records;
}

// Only InsertObjectIDs is timed, which covers inserting and building the shard indexes; setting
// the root and creating the database are left out.
double InsertMs(EnrollDBManager &manager, const std::string &root, const EnrollDBManagerSDK::ObjectList &records) {
    manager.SetRootDir(root);
    manager.CreateDB("known");
    const auto t0 = Clock::now();
    manager.InsertObjectIDs("known", records);
    return Ms(Clock::now() - t0);
}

// Nearest-rank value at the lower index p * (n - 1), truncated: with 200 values, p = 0.99 picks
// index 197 of the sorted copy. The vector is taken by value, so the caller's copy stays unsorted.
double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The first field of /proc/loadavg, the one-minute load; it stays 0.0 when the file can't be read.
double LoadAverage() {
    double load = 0.0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// Three subjects' searches need a few faces; past 10M the exact scan's
// matrix alone is 20 GiB.
constexpr long long kMaxFaces = 10000000;

int Measure(uint32_t faces, int queries) {
    const vexa_bench::TempDir root("vexa-face-scale");
    std::printf("faces %u, load average %.1f\n", faces, LoadAverage());

    // A pool with no workers, for the run whose shard builds go one after another.
    SearchPool serialPool(0);
    EnrollDBManager manager;
    {
        // The records live only in this block, so they are freed before the exact scan's matrix is
        // filled.
        auto records = Records(faces);
        double serialMs = 0.0;
        {
            // The serial manager is destroyed at the end of its block and its files are removed
            // before the parallel run, so the two runs don't share memory or disk.
            EnrollDBManager serial;
            serial.SetSearchPool(serialPool);
            serialMs = InsertMs(serial, root.path() + "/serial", records);
        }
        std::filesystem::remove_all(root.path() + "/serial");
        const double parallelMs = InsertMs(manager, root.path() + "/parallel", records);
        // A ratio under 1 means the pool was faster: 900 ms against 3000 ms gives 0.30.
        std::printf("insert + build: serial %.0f ms, on the pool (%zu workers + caller) %.0f ms, ratio %.2f; "
                    "%u shards; load %.1f\n",
                    serialMs, SearchPool::Shared().Workers(), parallelMs, parallelMs / serialMs,
                    manager.GetShardCount("known"), LoadAverage());
    }

    // Rebuilt from the same seed as the records, so row i is face i's embedding and row / 10 is
    // its subject.
    Matrix stored(faces, kEmbeddingSize);
    Embeddings(faces, [&](uint32_t i, std::vector<float> embed) {
        std::copy(embed.begin(), embed.end(), stored.row(i).data());
    });
    // Fixed seed, so every run draws the same query faces.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> pick(0, faces - 1);
    SearchPool &pool = SearchPool::Shared();
    // One chunk per pool worker plus one, matching the workers plus the caller reported above.
    const std::size_t chunks = pool.Workers() + 1;
    std::vector<double> searchMs, scanMs, scanPoolMs;
    int agree = 0;
    Eigen::VectorXf scores(faces);
    for (int q = 0; q < queries; ++q) {
        // A new face of a stored face's subject.
        const float *seed = stored.row(pick(rng)).data();
        const auto near = face_test::Near(std::vector<float>(seed, seed + kEmbeddingSize), 0.5f, rng);
        const Eigen::VectorXf query = Eigen::Map<const Eigen::VectorXf>(near.data(), kEmbeddingSize);
        const auto face = face_test::Query(std::vector<float>(query.data(), query.data() + kEmbeddingSize));

        auto t0 = Clock::now();
        std::vector<RetrievedSubjectInfo> hits;
        // Up to 3 subjects within threshold 1.35, timed against the two exact scans that follow
        // for the same query.
        manager.SearchBySubject("known", face, 3, hits, 1.35f);
        searchMs.push_back(Ms(Clock::now() - t0));

        t0 = Clock::now();
        // Exact scan: one dot product per stored face, then the row with the highest score.
        scores.noalias() = stored * query;
        Eigen::Index best = 0;
        scores.maxCoeff(&best);
        scanMs.push_back(Ms(Clock::now() - t0));

        t0 = Clock::now();
        std::vector<Eigen::Index> bests(chunks);
        pool.ParallelFor(chunks, [&](std::size_t c) {
            // Chunk c covers rows faces * c / chunks up to faces * (c + 1) / chunks: 100000 faces
            // in 4 chunks give 0-25000, 25000-50000 and so on, and the last chunk ends at exactly
            // faces.
            const Eigen::Index begin = static_cast<Eigen::Index>(faces * c / chunks);
            const Eigen::Index end = static_cast<Eigen::Index>(faces * (c + 1) / chunks);
            // Each task writes only its own segment of scores, so tasks never touch the same
            // elements.
            scores.segment(begin, end - begin).noalias() = stored.middleRows(begin, end - begin) * query;
            Eigen::Index local = 0;
            scores.segment(begin, end - begin).maxCoeff(&local);
            bests[c] = begin + local;
        });
        // Best of the chunk bests; the strict comparison keeps the earlier row on a tie.
        Eigen::Index bestPooled = bests.front();
        for (Eigen::Index b : bests) {
            if (scores[b] > scores[bestPooled]) {
                bestPooled = b;
            }
        }
        scanPoolMs.push_back(Ms(Clock::now() - t0));
        // Counts a query as agreeing when the search's first subject is the subject of the
        // best-scoring row; a search with no hits counts as disagreeing.
        agree += !hits.empty() && hits.front().subject_id == static_cast<uint32_t>(bestPooled) / kPerSubject;
    }
    // The last ratio divides the search's median by the faster scan's median.
    std::printf("SearchBySubject p50 %.2f ms p99 %.2f ms; exact scan 1 thread p50 %.2f ms, on the pool p50 %.2f ms "
                "p99 %.2f ms; search p50 / best scan p50 %.2f; top subject equal %d/%d; load %.1f\n",
                Percentile(searchMs, 0.5), Percentile(searchMs, 0.99), Percentile(scanMs, 0.5),
                Percentile(scanPoolMs, 0.5), Percentile(scanPoolMs, 0.99),
                Percentile(searchMs, 0.5) / std::min(Percentile(scanMs, 0.5), Percentile(scanPoolMs, 0.5)), agree,
                queries, LoadAverage());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    vexa_bench::Program program(
        "face_sharded_scale_bench",
        "The sharded enrolment-database manager at scale, in memory: insert and index builds of FACES faces "
        "(subjects of 10), the shard builds one after another and side by side on the search pool, then "
        "QUERIES subject searches against an exact scan of the same embeddings (one thread, and split over "
        "the pool), timed alternately.",
        "build/bench/face/face_sharded_scale_bench [FACES] [QUERIES]");
    uint32_t faces = 100000;
    int queries = 200;
    // Faces between 10 and 10M and queries between 1 and a million, with the defaults shown in the
    // help.
    program.app().add_option("faces", faces, "stored faces")->check(vexa_bench::Whole(kPerSubject, kMaxFaces))
        ->capture_default_str();
    program.app().add_option("queries", queries, "searches timed")->check(vexa_bench::Whole(1, 1000000))
        ->capture_default_str();
    // When parsing yields a status, the program returns it without measuring.
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    return program.Run([&] { return Measure(faces, queries); });
}

// Enrolment-database speed on a realistic data set: subjects of 10
// unit-length 512-float embeddings scattered around a subject centre, at
// 10,000 and 100,000 instances. Measures insert + consolidate (one database
// and the sharded manager), SearchBySubject through both managers, the exact
// scan over every embedding, save and load; the subject searches report
// their recall@10 against the exact scan of the same data as counters.
//
// The loggers stay at warnings, so the figures leave out log formatting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support/benchmark_main.h"
#include "bench_support/program.h"
#include "face_test_util.h"  // the embedding generators of the tests
#include "qelt/optiva/enroll_db.h"
#include "qelt/optiva/enroll_db_managers.h"

namespace {

using namespace qelt::optiva;
namespace fs = std::filesystem;

// Every subject gets exactly this many records in MakeDataSet, so an instance count that is not a
// multiple of 10 is cut down to whole subjects: 10,005 instances give 1,000 subjects and 10,000
// records.
constexpr uint32_t kInstancesPerSubject = 10;
constexpr float kInstanceNoise = 0.8f;  // same-subject pairs at about 1.6, strangers at about 1.0
// Queries made per data set; the search benchmarks step through them with a modulo, so successive
// iterations ask different queries in a fixed cycle of 200.
constexpr int kQueries = 200;
// Subjects asked for by every subject search here; MeasureRecall also widens an index search to
// kTopSubjects * 40 = 120 neighbours with it.
constexpr int kTopSubjects = 3;
// Passed unchanged to every SearchSubjects and SearchBySubject call; 1.35 lies between the two
// figures given for kInstanceNoise above.
constexpr float kThreshold = 1.35f;

// Both enrolled records and queries are drawn through this with the same noise, so a query is a
// new draw around a centre rather than one of the enrolled embeddings.
std::vector<float> Near(const std::vector<float> &centre, std::mt19937 &rng) {
    return face_test::Near(centre, kInstanceNoise, rng);
}

// Records and queries come from the same subject centres, so each query belongs to a subject that
// is enrolled.
struct DataSet {
    EnrollDBManagerSDK::ObjectList records;
    std::vector<std::shared_ptr<ObjectIDs>> queries;  // fresh samples of enrolled subjects
};

// The generator is seeded with the instance count, so one size yields the same records and queries
// on every call, and Prepared and the insert benchmarks of that size work on identical data.
DataSet MakeDataSet(uint32_t instances) {
    std::mt19937 rng(instances);
    DataSet data;
    data.records.reserve(instances);
    // For example 100,000 instances give 10,000 subjects, each filling ten consecutive records.
    const uint32_t subjects = instances / kInstancesPerSubject;
    std::vector<std::vector<float>> centres;
    for (uint32_t s = 0; s < subjects; ++s) {
        centres.push_back(face_test::RandomUnit(rng));
        for (uint32_t i = 0; i < kInstancesPerSubject; ++i) {
            auto face = std::make_shared<ObjectIDs>();
            // uid is taken from size() + 1 before the push, so uids run from 1 upward in insertion
            // order: the k-th record (0-based) has uid k + 1.
            face->uid = data.records.size() + 1;
            face->subject_id = static_cast<int32_t>(s);
            face->embed = Near(centres.back(), rng);
            data.records.push_back(std::move(face));
        }
    }
    // Queries pick a subject uniformly and carry only an embedding, with no uid or subject set;
    // the stored centres exist only so these draws can be made.
    std::uniform_int_distribution<uint32_t> pick(0, subjects - 1);
    for (int q = 0; q < kQueries; ++q) {
        auto query = std::make_shared<ObjectIDs>();
        query->embed = Near(centres[pick(rng)], rng);
        data.queries.push_back(std::move(query));
    }
    return data;
}

// Everything the search, save and load benchmarks share for one size.
struct Prepared {
    // Initialised first from the constructor's list, so the data exists before the body inserts it
    // into both databases.
    DataSet data;
    EnrollDB exact;    // embeddings in the buffer: searches scan them all
    EnrollDB indexed;  // consolidated: searches go through the index
    // root and files below are built from folder.path() in member order, so folder has to stay
    // declared before them.
    vexa_bench::TempDir folder{"vexa-face-bench"};  // goes after the managers below
    std::string root = folder.path();
    std::string files = root + "/files";
    std::unique_ptr<EnrollDBManagerSingle> single = std::make_unique<EnrollDBManagerSingle>();
    std::unique_ptr<EnrollDBManager> sharded = std::make_unique<EnrollDBManager>();
    double recallAt10 = 0.0;      // neighbours the subject search sees vs the exact top 10
    double recallAt10Only = 0.0;  // an index search for 10 neighbours alone
    double subjectAgreement = 0.0;         // top subject of the index search vs the exact one
    double shardedSubjectAgreement = 0.0;  // the same for the sharded manager's answer

    // The body's order matters: both databases get every record, indexed is exported before its
    // files are copied, the managers are filled, and only then is recall measured, since
    // MeasureRecall queries exact, indexed and the sharded manager. Exceptions from here are
    // caught by Get.
    explicit Prepared(uint32_t instances) : data(MakeDataSet(instances)) {
        for (const auto &face : data.records) {
            exact.InsertIDs(*face);
            indexed.InsertIDs(*face);
        }
        // The copy below expects vxface.db and vxface.json in files, and BM_Load reads this folder
        // too, so the export has to come before both.
        indexed.ExportDB(files);  // consolidates

        // The single manager serves a copy of the exported files.
        single->SetRootDir(root);
        // The files are copied after registration and ReloadDB then reads them; the throwing
        // copy_file overload raises on failure, which Get turns into a failed benchmark.
        single->RegisterDB("bench", root + "/single");
        for (const char *name : {"vxface.db", "vxface.json"}) {
            fs::copy_file(files + "/" + name, root + "/single/" + name, fs::copy_options::overwrite_existing);
        }
        single->ReloadDB("bench");

        sharded->SetRootDir(root);
        sharded->CreateDB("known");
        // The sharded manager is filled from the in-memory records, not the exported files, so it
        // gets its own top-subject agreement counter.
        sharded->InsertObjectIDs("known", data.records);

        MeasureRecall();
    }

    // For each query the exact top 10 is the truth: recallAt10 scores the first 10 of a
    // 120-neighbour index search against it, recallAt10Only an index search asked for 10, each
    // divided by 10 per query, so 1,870 matches over 200 queries give 0.935.
    void MeasureRecall() {
        std::size_t found = 0;
        std::size_t foundOnly = 0;
        std::size_t agree = 0;
        std::size_t shardedAgree = 0;
        std::vector<float> sims;
        std::vector<uint32_t> truth, approx;
        for (const auto &query : data.queries) {
            // sims is overwritten by every call and never read; only the ids are compared.
            exact.SearchNeighbours(query->embed, 10, sims, truth);
            indexed.SearchNeighbours(query->embed, kTopSubjects * 40, sims, approx);
            // Only the first 10 of the wider search are scored, so both recalls share the same
            // denominator; the min covers a search that returned fewer.
            approx.resize(std::min<std::size_t>(approx.size(), 10));
            for (uint32_t id : approx) {
                // std::count adds one for each equal id in truth, so a found neighbour scores once
                // per occurrence there.
                found += std::count(truth.begin(), truth.end(), id);
            }
            indexed.SearchNeighbours(query->embed, 10, sims, approx);
            for (uint32_t id : approx) {
                foundOnly += std::count(truth.begin(), truth.end(), id);
            }
            std::vector<RetrievedSubjectInfo> exactHits, indexHits, shardedHits;
            exact.SearchSubjects(query, kTopSubjects, exactHits, kThreshold);
            indexed.SearchSubjects(query, kTopSubjects, indexHits, kThreshold);
            sharded->SearchBySubject("known", query, kTopSubjects, shardedHits, kThreshold);
            // Two empty answers count as agreeing, so a query the threshold rejects in both
            // searches raises the agreement.
            agree += SameTopSubject(exactHits, indexHits) ? 1 : 0;
            shardedAgree += SameTopSubject(exactHits, shardedHits) ? 1 : 0;
        }
        recallAt10 = static_cast<double>(found) / (10.0 * data.queries.size());
        recallAt10Only = static_cast<double>(foundOnly) / (10.0 * data.queries.size());
        subjectAgreement = static_cast<double>(agree) / data.queries.size();
        shardedSubjectAgreement = static_cast<double>(shardedAgree) / data.queries.size();
    }

    // Compares only the first entry of each list; one list empty and the other not is a
    // disagreement.
    static bool SameTopSubject(const std::vector<RetrievedSubjectInfo> &a, const std::vector<RetrievedSubjectInfo> &b) {
        return (a.empty() && b.empty()) || (!a.empty() && !b.empty() && a.front().subject_id == b.front().subject_id);
    }
};

// The data of the benchmark's size, made once; nothing (and the benchmark
// failed) when it cannot be made.
Prepared *Get(benchmark::State &state) {
    // One Prepared per size, kept for the whole run, so the expensive build is paid once and every
    // benchmark of that size reuses it.
    static std::map<uint32_t, std::unique_ptr<Prepared>> prepared;
    const auto instances = static_cast<uint32_t>(state.range(0));
    // operator[] creates an empty slot; when the build throws, the slot stays null, so a later
    // benchmark of the same size tries the build again.
    auto &entry = prepared[instances];
    if (!entry) {
        try {
            entry = std::make_unique<Prepared>(instances);
        } catch (const std::exception &e) {
            // Returns null afterwards, and every caller returns at once on null.
            vexa_bench::FailBenchmark(state, e.what());
        }
    }
    return entry.get();
}

// For example a duration of 1.5 s gives 1500.0.
double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_InsertConsolidate(benchmark::State &state) {
    // The data is made outside the timed loop; each iteration builds a fresh database, and only
    // the intervals between t0, t1 and t2 go into the counters.
    const DataSet data = MakeDataSet(static_cast<uint32_t>(state.range(0)));
    double insertMs = 0.0;
    double consolidateMs = 0.0;
    for (auto _ : state) {
        EnrollDB db;
        const auto t0 = std::chrono::steady_clock::now();
        db.ReserveInstances(static_cast<uint32_t>(data.records.size()));  // as the managers do
        for (const auto &face : data.records) {
            db.InsertIDs(*face);
        }
        const auto t1 = std::chrono::steady_clock::now();
        // Timed apart from the inserts, so the two costs show as separate counters.
        db.Consolidate();
        const auto t2 = std::chrono::steady_clock::now();
        insertMs += Milliseconds(t1 - t0);
        consolidateMs += Milliseconds(t2 - t1);
    }
    // kAvgIterations divides the sums by the iteration count: 3 iterations totalling 90 ms of
    // inserts report insert_ms as 30.
    state.counters["insert_ms"] = benchmark::Counter(insertMs, benchmark::Counter::kAvgIterations);
    state.counters["consolidate_ms"] = benchmark::Counter(consolidateMs, benchmark::Counter::kAvgIterations);
}

void BM_ShardedInsert(benchmark::State &state) {
    const DataSet data = MakeDataSet(static_cast<uint32_t>(state.range(0)));
    const vexa_bench::TempDir root("vexa-face-bench");
    uint32_t shards = 0;
    for (auto _ : state) {
        EnrollDBManager manager;
        manager.SetRootDir(root.path());
        manager.CreateDB("known");
        manager.InsertObjectIDs("known", data.records);
        // Every iteration inserts the same records, so the count from the last iteration is the
        // one reported.
        shards = manager.GetShardCount("known");
    }
    state.counters["shards"] = shards;
}

// Shared by both manager benchmarks: q cycles through the queries, so iteration 205 asks query 5;
// the agreement counter comes from MeasureRecall, not from these timed searches.
void SearchBySubject(benchmark::State &state, EnrollDBManagerSDK &manager, const std::string &name,
                     const Prepared &prepared, double agreement) {
    std::size_t q = 0;
    std::vector<RetrievedSubjectInfo> hits;
    for (auto _ : state) {
        manager.SearchBySubject(name, prepared.data.queries[q++ % prepared.data.queries.size()], kTopSubjects, hits,
                                kThreshold);
        // Keeps the search result observable so the call is not optimised away.
        benchmark::DoNotOptimize(hits.data());
    }
    state.counters["top_subject_agrees"] = agreement;
}

void BM_SearchBySubjectSingle(benchmark::State &state) {
    Prepared *shared = Get(state);
    // Null means Get already marked the benchmark failed.
    if (!shared) return;
    Prepared &prepared = *shared;
    SearchBySubject(state, *prepared.single, "bench", prepared, prepared.subjectAgreement);
    // Measured on the indexed database, whose exported files the single manager serves, so they
    // are attached to this benchmark only.
    state.counters["recall@10"] = prepared.recallAt10;
    state.counters["recall@10_n10"] = prepared.recallAt10Only;
}

void BM_SearchBySubjectSharded(benchmark::State &state) {
    Prepared *shared = Get(state);
    if (!shared) return;
    Prepared &prepared = *shared;
    // No recall counters here: the sharded manager is judged only by its top-subject agreement
    // with the exact search.
    SearchBySubject(state, *prepared.sharded, "known", prepared, prepared.shardedSubjectAgreement);
}

void BM_ExactScan(benchmark::State &state) {
    Prepared *shared = Get(state);
    if (!shared) return;
    Prepared &prepared = *shared;
    std::size_t q = 0;
    std::vector<float> sims;
    std::vector<uint32_t> ids;
    for (auto _ : state) {
        // Runs on exact, whose embeddings stay unconsolidated, so each query scans every
        // embedding.
        prepared.exact.SearchNeighbours(prepared.data.queries[q++ % prepared.data.queries.size()]->embed, 10, sims,
                                        ids);
        benchmark::DoNotOptimize(ids.data());
    }
}

void BM_Save(benchmark::State &state) {
    Prepared *shared = Get(state);
    if (!shared) return;
    Prepared &prepared = *shared;
    const std::string dir = prepared.root + "/saved";
    for (auto _ : state) {
        // Each iteration exports into the same folder; indexed was already consolidated by the
        // constructor's export.
        benchmark::DoNotOptimize(prepared.indexed.ExportDB(dir));
    }
}

void BM_Load(benchmark::State &state) {
    Prepared *shared = Get(state);
    if (!shared) return;
    Prepared &prepared = *shared;
    for (auto _ : state) {
        EnrollDB db;
        // Loads the files exported in the constructor, not the folder BM_Save writes, so the
        // result does not depend on whether BM_Save ran.
        benchmark::DoNotOptimize(db.LoadDB(prepared.files));
        state.PauseTiming();  // unmapping is not part of the load
        db.ClearData();
        state.ResumeTiming();
    }
}

// Fixed iteration counts because each iteration rebuilds the whole database: three at 10,000
// instances, one at 100,000.
BENCHMARK(BM_InsertConsolidate)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertConsolidate)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShardedInsert)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShardedInsert)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
// Get runs before the timing loop, so whichever benchmark first needs a size pays for building
// Prepared outside its measured time.
BENCHMARK(BM_SearchBySubjectSingle)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchBySubjectSharded)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExactScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Save)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

VEXA_BENCHMARK_MAIN(
    "The enrolment databases on subjects of 10 embeddings around a centre, at 10,000 and 100,000 instances:\n"
    "insert and consolidate (one database, and the sharded manager), SearchBySubject through both managers\n"
    "against the exact scan over every embedding (recall@10 and top-subject agreement as counters), save\n"
    "and load.",
    "build/bench/face/face_enroll_db_bench [options]");

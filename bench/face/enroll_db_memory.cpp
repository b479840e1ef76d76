// Memory per stored face in the sharded manager: resident bytes the
// databases hold after `count` faces (default 100,000) were inserted and the
// input records freed, and the peak while inserting, both over the faces'
// 2 KiB of embedding. With `release` the records are handed over and freed
// one by one as the shards take them (InsertAndReleaseObjectIDs), as the
// face service loads. Usage: face_enroll_db_memory [count] [release] (--help).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench_support/program.h"
#include "face_test_util.h"
#include "qelt/optiva/enroll_db_managers.h"

namespace {

using namespace qelt::optiva;

long StatusKib(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
        }
    }
    return -1;
}

// Resets the high-water mark so that the peak covers the insert alone.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr const char *kName = "face_enroll_db_memory";

// Past 10M faces the peak of an insert alone is some 75 GB.
constexpr long long kMaxFaces = 10000000;

int Measure(uint32_t count, bool release) {
    const vexa_bench::TempDir root("vexa-face-memory");
    malloc_trim(0);
    const long base = StatusKib("VmRSS:");
    std::mt19937 rng(count);
    auto records = std::make_unique<EnrollDBManagerSDK::ObjectList>();
    std::vector<float> centre;
    for (uint32_t i = 0; i < count; ++i) {
        if (i % 10 == 0) {
            centre = face_test::RandomUnit(rng);
        }
        auto face = face_test::Face(1000000 + i, static_cast<int32_t>(i / 10), "person-" + std::to_string(i / 10),
                                    face_test::Near(centre, 0.8f, rng));
        face->instance_name = face->subject_name;
        records->push_back(std::move(face));
    }
    {
        EnrollDBManager manager;
        if (!manager.SetRootDir(root.path()) || !manager.CreateDB("known")) {
            return vexa_bench::Failed(kName, "cannot create a database under " + root.path());
        }
        malloc_trim(0);
        const long before = StatusKib("VmRSS:");
        ResetPeak();
        const bool inserted = release ? manager.InsertAndReleaseObjectIDs("known", *records)
                                      : manager.InsertObjectIDs("known", *records);
        if (!inserted) {
            return vexa_bench::Failed(kName, "the insert of " + std::to_string(count) + " faces failed");
        }
        const long peak = StatusKib("VmHWM:");
        records.reset();
        malloc_trim(0);
        const long after = StatusKib("VmRSS:");
        const double raw = static_cast<double>(count) * kEmbeddingSize * sizeof(float);
        std::printf("faces %u shards %u%s\n", count, manager.GetShardCount("known"), release ? " (released)" : "");
        std::printf("records: %.0f bytes per face\n", (before - base) * 1024.0 / count);
        std::printf("held: %.0f bytes per face (%.2fx the embedding)\n", (after - base) * 1024.0 / count,
                    (after - base) * 1024.0 / raw);
        std::printf("peak while inserting, records included: %.0f bytes per face\n", (peak - base) * 1024.0 / count);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    vexa_bench::Program program(
        kName,
        "Memory per stored face in the sharded enrolment-database manager, in bytes over the faces' 2 KiB of\n"
        "embedding: the input records, what the databases hold once COUNT faces (subjects of 10) were inserted\n"
        "and the records freed, and the peak while inserting, records included (resident set size).",
        "build/bench/face/face_enroll_db_memory [COUNT] [release]");
    uint32_t count = 100000;
    std::string release;
    program.app().add_option("count", count, "faces inserted")->check(vexa_bench::Whole(1, kMaxFaces))
        ->capture_default_str();
    program.app()
        .add_option("release", release,
                    "the word \"release\": the records are handed over and freed one by one as the shards take\n"
                    "them (InsertAndReleaseObjectIDs), as the face service loads; without it they are copied\n"
                    "(InsertObjectIDs) and freed after the insert")
        ->check(CLI::IsMember({"release"}));
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    return program.Run([&] { return Measure(count, !release.empty()); });
}

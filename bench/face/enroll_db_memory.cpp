// Memory per stored face in the sharded manager: resident bytes the
// databases hold after `count` faces (default 100,000) were inserted and the
// input records freed, and the peak while inserting, both over the faces'
// 2 KiB of embedding. With `release` the records are handed over and freed
// one by one as the shards take them (InsertAndReleaseObjectIDs), as the
// face service loads. Usage: face_enroll_db_memory [count] [release]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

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

}  // namespace

int main(int argc, char **argv) {
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000u;
    const bool release = argc > 2 && std::string(argv[2]) == "release";
    std::string root = (std::filesystem::temp_directory_path() / "vexa-face-memory-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) {
        return 1;
    }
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
        manager.SetRootDir(root);
        manager.CreateDB("known");
        malloc_trim(0);
        const long before = StatusKib("VmRSS:");
        ResetPeak();
        if (release) {
            manager.InsertAndReleaseObjectIDs("known", *records);
        } else {
            manager.InsertObjectIDs("known", *records);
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
    std::filesystem::remove_all(root);
    return 0;
}

// One shard as the sharded manager holds it (3,000 clustered faces, 20
// trees) searched for a subject search's 120 neighbours on one thread: the
// library's get_nns_by_vector against the index's own search (the same
// answers), and a plain scan of every item for scale. The row kernels are
// timed alone on the candidates of one search, and the shard's tree build,
// the library's against the index's. A save's faces are searched in the
// shard together (NearestMany) against one after another (Nearest), per face.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_support/benchmark_main.h"
#include "dot_rows.h"
#include "enroll_index.h"
#include "face_test_util.h"

namespace {

using namespace qelt::optiva;

constexpr int kItems = 3000;
constexpr std::size_t kNeighbours = 120;  // 3 subjects x 40

struct Shard {
    EnrollIndex index;
    std::vector<std::vector<float>> queries;

    Shard() {
        std::mt19937 rng(3000);
        std::vector<std::vector<float>> centres;
        for (int s = 0; s < kItems / 10; ++s) {
            centres.push_back(face_test::RandomUnit(rng));
        }
        index.Reserve(kItems);
        for (int i = 0; i < kItems; ++i) {
            index.add_item(i, face_test::Near(centres[i / 10], 0.8f, rng).data());
        }
        index.build(static_cast<int>(kEnrollDBTrees));
        for (int q = 0; q < 64; ++q) {
            queries.push_back(face_test::Near(centres[(q * 37) % centres.size()], 0.8f, rng));
        }
    }
};

Shard &TheShard() {
    static Shard shard;
    return shard;
}

void BM_ShardLibrarySearch(benchmark::State &state) {
    Shard &shard = TheShard();
    std::size_t q = 0;
    std::vector<int> ids;
    std::vector<float> distances;
    for (auto _ : state) {
        ids.clear();
        distances.clear();
        shard.index.get_nns_by_vector(shard.queries[q++ % shard.queries.size()].data(), kNeighbours, -1, &ids,
                                      &distances);
        benchmark::DoNotOptimize(ids.data());
    }
}

void BM_ShardOwnSearch(benchmark::State &state) {
    Shard &shard = TheShard();
    std::size_t q = 0;
    std::vector<int> ids;
    std::vector<float> distances;
    for (auto _ : state) {
        ids.clear();
        distances.clear();
        shard.index.Nearest(shard.queries[q++ % shard.queries.size()].data(), kNeighbours, ids, distances);
        benchmark::DoNotOptimize(ids.data());
    }
}

// The shard searched for `range(0)` faces: one after another, or together.
void SearchFaces(benchmark::State &state, bool together) {
    Shard &shard = TheShard();
    const auto faces = static_cast<std::size_t>(state.range(0));
    std::vector<const float *> queries;
    for (std::size_t f = 0; f < faces; ++f) {
        queries.push_back(shard.queries[f % shard.queries.size()].data());
    }
    std::vector<std::vector<int>> ids(faces);
    std::vector<std::vector<float>> distances(faces);
    for (auto _ : state) {
        if (together) {
            shard.index.NearestMany(queries.data(), faces, kNeighbours, ids, distances);
        } else {
            for (std::size_t f = 0; f < faces; ++f) {
                ids[f].clear();
                distances[f].clear();
                shard.index.Nearest(queries[f], kNeighbours, ids[f], distances[f]);
            }
        }
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["per_face_us"] = benchmark::Counter(static_cast<double>(faces) * state.iterations(),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ShardFacesApart(benchmark::State &state) { SearchFaces(state, false); }
void BM_ShardFacesTogether(benchmark::State &state) { SearchFaces(state, true); }

// Every item through the widest kernel, no tree walk.
void BM_ShardScanAllItems(benchmark::State &state) {
    Shard &shard = TheShard();
    std::vector<const float *> rows;
    for (int i = 0; i < kItems; ++i) {
        rows.push_back(shard.index.ItemData(i));
    }
    std::vector<float> out(rows.size());
    std::size_t q = 0;
    for (auto _ : state) {
        DotRows(shard.queries[q++ % shard.queries.size()].data(), rows.data(), rows.size(), kEmbeddingSize,
                out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// The 1,800 or so candidates of one search, in ascending item order.
void BM_DotRowsKernel(benchmark::State &state) {
    Shard &shard = TheShard();
    const auto kernel = AvailableDotRowsKernels().at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(kernel.name);
    std::vector<const float *> rows;
    for (int i = 0; i < kItems; i += 5) {
        for (int j = i; j < i + 3 && j < kItems; ++j) {
            rows.push_back(shard.index.ItemData(j));
        }
    }
    std::vector<float> out(rows.size());
    for (auto _ : state) {
        kernel.run(shard.queries.front().data(), rows.data(), rows.size(), kEmbeddingSize, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["rows"] = static_cast<double>(rows.size());
}

// The 20 trees of the shard's items: the library's own build against the
// index's (the same trees, its dot products several at a time).
template <typename Index>
void BuildShard(benchmark::State &state) {
    Shard &shard = TheShard();
    std::vector<const float *> items;
    for (int i = 0; i < kItems; ++i) {
        items.push_back(shard.index.ItemData(i));
    }
    for (auto _ : state) {
        Index index(static_cast<int>(kEmbeddingSize));
        for (int i = 0; i < kItems; ++i) {
            index.add_item(i, items[static_cast<std::size_t>(i)]);
        }
        index.build(static_cast<int>(kEnrollDBTrees));
        benchmark::DoNotOptimize(index.get_n_trees());
    }
}

using LibraryIndex = Annoy::AnnoyIndex<int, float, Annoy::DotProduct, Annoy::Kiss64Random,
                                       Annoy::AnnoyIndexSingleThreadedBuildPolicy>;

void BM_ShardLibraryBuild(benchmark::State &state) { BuildShard<LibraryIndex>(state); }
void BM_ShardOwnBuild(benchmark::State &state) { BuildShard<EnrollAnnoyIndex>(state); }

BENCHMARK(BM_ShardLibrarySearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShardOwnSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShardLibraryBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShardOwnBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShardLibrarySearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShardOwnSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShardScanAllItems)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShardFacesApart)->Arg(5)->Arg(10)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShardFacesTogether)->Arg(5)->Arg(10)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DotRowsKernel)->DenseRange(0, static_cast<int>(AvailableDotRowsKernels().size()) - 1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

VEXA_BENCHMARK_MAIN(
    "One shard as the sharded manager holds it (3,000 clustered faces, 20 trees), searched for a subject\n"
    "search's 120 neighbours on one thread: Annoy's get_nns_by_vector against the index's own search, and a\n"
    "plain scan of every item for scale; the row kernels alone on one search's candidates; the shard's tree\n"
    "build, Annoy's against the index's; a save's faces searched together (NearestMany) against one after\n"
    "another (Nearest).",
    "build/bench/face/face_shard_search_bench [options]");

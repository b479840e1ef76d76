// The index's own nearest-neighbour search against the library's: every
// row kernel gives the plain loop's dot products bit for bit, and the index
// search, of one query or of several together, gives the library's
// get_nns_by_vector neighbours and distances bit for bit, on random shards
// built here and on one read back from a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "dot_rows.h"
#include "enroll_index.h"
#include "face_test_util.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;

namespace {

bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Rows with a wide spread of magnitudes, so that any change of the summing
// order or a fused multiply-add shows in the last bits.
std::vector<std::vector<float>> RoughRows(std::size_t count, std::size_t dims, std::mt19937 &rng) {
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> exponent(-12, 12);
    std::vector<std::vector<float>> rows(count, std::vector<float>(dims));
    for (auto &row : rows) {
        for (float &x : row) {
            x = std::ldexp(normal(rng), exponent(rng));
        }
    }
    return rows;
}

void BuildIndex(EnrollIndex &index, const std::vector<std::vector<float>> &items) {
    index.Reserve(static_cast<int>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        index.add_item(static_cast<int>(i), items[i].data());
    }
    ASSERT_TRUE(index.build(static_cast<int>(kEnrollDBTrees)));
}

// The index's searches against the library's for every query and neighbour
// count: each query alone, and the queries together.
void ExpectSameAsLibrary(const EnrollIndex &index, const std::vector<std::vector<float>> &queries,
                         const std::vector<std::size_t> &counts) {
    std::vector<const float *> pointers;
    for (const auto &query : queries) {
        pointers.push_back(query.data());
    }
    for (std::size_t n : counts) {
        std::vector<std::vector<int>> manyIds;
        std::vector<std::vector<float>> manyDistances;
        index.NearestMany(pointers.data(), pointers.size(), n, manyIds, manyDistances);
        ASSERT_EQ(manyIds.size(), queries.size());
        for (std::size_t q = 0; q < queries.size(); ++q) {
            std::vector<int> expectedIds, ids;
            std::vector<float> expected, distances;
            index.get_nns_by_vector(queries[q].data(), n, -1, &expectedIds, &expected);
            index.Nearest(queries[q].data(), n, ids, distances);
            ASSERT_EQ(ids, expectedIds) << "query " << q << ", n " << n;
            ASSERT_TRUE(SameBits(distances, expected)) << "query " << q << ", n " << n;
            ASSERT_EQ(manyIds[q], expectedIds) << "together: query " << q << ", n " << n;
            ASSERT_TRUE(SameBits(manyDistances[q], expected)) << "together: query " << q << ", n " << n;
        }
    }
}

}  // namespace

TEST(DotRows, EveryKernelSumsEachRowLikeThePlainLoop) {
    std::mt19937 rng(7);
    const auto query = RoughRows(1, kEmbeddingSize, rng).front();
    // Counts around every block size, so that padded tails are covered.
    const auto rows = RoughRows(131, kEmbeddingSize, rng);
    std::vector<const float *> pointers;
    for (const auto &row : rows) {
        pointers.push_back(row.data());
    }
    const auto kernels = AvailableDotRowsKernels();
    ASSERT_EQ(std::string(kernels.front().name), "plain");
    for (const auto &kernel : kernels) {
        for (std::size_t count : {0u, 1u, 3u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 131u}) {
            std::vector<float> out(count, -1.0f);
            kernel.run(query.data(), pointers.data(), count, kEmbeddingSize, out.data());
            for (std::size_t c = 0; c < count; ++c) {
                const float expected = ComputeDotProduct(query.data(), rows[c].data(), kEmbeddingSize);
                ASSERT_EQ(std::memcmp(&out[c], &expected, sizeof(float)), 0)
                    << kernel.name << ": row " << c << " of " << count << ": " << out[c] << " vs " << expected;
            }
        }
    }
    // An odd dimension takes the plain path in every kernel.
    for (const auto &kernel : kernels) {
        float out = 0.0f;
        kernel.run(query.data(), pointers.data(), 1, 7, &out);
        const float expected = ComputeDotProduct(query.data(), rows[0].data(), 7);
        EXPECT_EQ(std::memcmp(&out, &expected, sizeof(float)), 0) << kernel.name;
    }
}

TEST(DotRows, EveryManyQueryKernelGivesEachQueryThePlainLoopsSums) {
    std::mt19937 rng(8);
    const auto queries = RoughRows(17, kEmbeddingSize, rng);
    const auto rows = RoughRows(70, kEmbeddingSize, rng);
    std::vector<const float *> queryPointers, rowPointers;
    for (const auto &query : queries) {
        queryPointers.push_back(query.data());
    }
    for (const auto &row : rows) {
        rowPointers.push_back(row.data());
    }
    const auto kernels = AvailableDotRowsManyKernels();
    ASSERT_EQ(std::string(kernels.front().name), "apart");
    for (const auto &kernel : kernels) {
        // Query counts up to and past a group of eight; row counts around
        // every block size.
        for (std::size_t queryCount : {1u, 2u, 5u, 7u, 8u, 9u, 17u}) {
            for (std::size_t count : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 70u}) {
                std::vector<float> out(queryCount * count, -1.0f);
                kernel.run(queryPointers.data(), queryCount, rowPointers.data(), count, kEmbeddingSize, out.data());
                for (std::size_t q = 0; q < queryCount; ++q) {
                    for (std::size_t c = 0; c < count; ++c) {
                        const float expected = ComputeDotProduct(queries[q].data(), rows[c].data(), kEmbeddingSize);
                        ASSERT_EQ(std::memcmp(&out[q * count + c], &expected, sizeof(float)), 0)
                            << kernel.name << ": query " << q << " of " << queryCount << ", row " << c << " of "
                            << count;
                    }
                }
            }
        }
        std::vector<float> out(2);
        kernel.run(queryPointers.data(), 2, rowPointers.data(), 1, 7, out.data());
        for (std::size_t q = 0; q < 2; ++q) {
            const float expected = ComputeDotProduct(queries[q].data(), rows[0].data(), 7);
            EXPECT_EQ(std::memcmp(&out[q], &expected, sizeof(float)), 0) << kernel.name;
        }
    }
}

TEST(EnrollIndexSearch, SameNeighboursAndDistancesAsTheLibrary) {
    struct Shard {
        std::size_t items;
        std::size_t subjects;  // 0: independent random embeddings
    };
    // A single leaf per tree, a few levels, and a full shard of clustered
    // faces as the daemon holds them.
    const Shard shards[] = {{1, 0}, {7, 0}, {515, 0}, {900, 90}, {3000, 300}};
    std::mt19937 rng(22);
    for (const auto &shard : shards) {
        std::vector<std::vector<float>> items;
        std::vector<std::vector<float>> centres;
        for (std::size_t s = 0; s < shard.subjects; ++s) {
            centres.push_back(face_test::RandomUnit(rng));
        }
        for (std::size_t i = 0; i < shard.items; ++i) {
            items.push_back(centres.empty() ? face_test::RandomUnit(rng)
                                            : face_test::Near(centres[i % centres.size()], 0.8f, rng));
        }
        // Exact repeats give equal distances, ranked by item id.
        if (shard.items > 10) {
            items[shard.items - 1] = items[3];
            items[shard.items - 2] = items[3];
        }
        EnrollIndex index;
        BuildIndex(index, items);
        std::vector<std::vector<float>> queries;
        for (int q = 0; q < 12; ++q) {
            queries.push_back(centres.empty() ? face_test::RandomUnit(rng)
                                              : face_test::Near(centres[q % centres.size()], 0.8f, rng));
        }
        queries.push_back(items[std::min<std::size_t>(3, shard.items - 1)]);
        queries.push_back(RoughRows(1, kEmbeddingSize, rng).front());
        // Not-a-number distances rank as the library's own sort leaves them.
        queries.push_back(face_test::RandomUnit(rng));
        queries.back()[100] = std::nanf("");
        SCOPED_TRACE("shard of " + std::to_string(shard.items));
        ExpectSameAsLibrary(index, queries, {1, 10, 120, shard.items});
    }
}

// Ids never added leave empty nodes among the items; the library counts only
// stored vectors, and so must the search, across several candidate chunks.
TEST(EnrollIndexSearch, IdsNeverAddedAreSkippedLikeTheLibrary) {
    std::mt19937 rng(9);
    EnrollIndex index;
    index.Reserve(2100);
    for (int i = 0; i < 2100; ++i) {
        if (i % 7 != 3) {
            index.add_item(i, face_test::RandomUnit(rng).data());
        }
    }
    ASSERT_TRUE(index.build(static_cast<int>(kEnrollDBTrees)));
    std::vector<std::vector<float>> queries;
    for (int q = 0; q < 8; ++q) {
        queries.push_back(face_test::RandomUnit(rng));
    }
    ExpectSameAsLibrary(index, queries, {1, 120, 2100});
}

TEST(EnrollIndexSearch, AFileReadBackSearchesLikeTheLibrary) {
    std::mt19937 rng(5);
    std::vector<std::vector<float>> items;
    for (int i = 0; i < 1200; ++i) {
        items.push_back(face_test::RandomUnit(rng));
    }
    EnrollIndex built;
    BuildIndex(built, items);
    vexa_test::TempDir dir;
    const std::string path = dir.path() + "/vxface.db";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string reason;
    ASSERT_TRUE(built.WriteNodes(fd, reason)) << reason;
    ::close(fd);

    EnrollIndex loaded;
    ASSERT_TRUE(loaded.LoadChecked(path, reason)) << reason;
    std::vector<std::vector<float>> queries;
    for (int q = 0; q < 10; ++q) {
        queries.push_back(face_test::RandomUnit(rng));
    }
    ExpectSameAsLibrary(loaded, queries, {1, 40, 120});
}

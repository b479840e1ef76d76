// The index's tree build against the library's own: the vxface.db a
// database writes is byte for byte the file the library's build and save
// write for the same rows, on shards of 1 to 3,000 rows with clustered
// faces, exact repeats, coarse rows whose margins tie, zero rows and rows
// holding not-a-number; and the trees match for other seeds of the build's
// generator and with ids never added.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "enroll_index.h"
#include "face_test_util.h"
#include "qelt/optiva/enroll_db.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;

namespace {

using LibraryIndex = Annoy::AnnoyIndex<int, float, Annoy::DotProduct, Annoy::Kiss64Random,
                                       Annoy::AnnoyIndexSingleThreadedBuildPolicy>;

enum class Rows {
    Faces,    // clustered faces, as a shard holds them
    Coarse,   // components of -1, 0 and 1: many equal margins and distances
    Repeats,  // copies of three rows: splits of equal centres, sides by coin
    Mixed,    // faces with repeats, zero rows, not-a-number and coarse rows
};

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<float> CoarseRow(std::mt19937 &rng) {
    std::uniform_int_distribution<int> component(-1, 1);
    std::vector<float> row(kEmbeddingSize);
    for (float &x : row) {
        x = static_cast<float>(component(rng));
    }
    return row;
}

std::vector<std::vector<float>> MakeRows(Rows kind, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> centres;
    for (int s = 0; s < std::max(1, count / 10); ++s) {
        centres.push_back(face_test::RandomUnit(rng));
    }
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < count; ++i) {
        std::vector<float> row = face_test::Near(centres[static_cast<std::size_t>(i) % centres.size()], 0.8f, rng);
        switch (kind) {
        case Rows::Faces:
            break;
        case Rows::Coarse:
            row = CoarseRow(rng);
            break;
        case Rows::Repeats:
            if (i >= 3) {
                row = rows[static_cast<std::size_t>(i) % 3];
            }
            break;
        case Rows::Mixed:
            if (i % 7 == 6) {
                row = rows[static_cast<std::size_t>(i) / 2];
            } else if (i % 11 == 10) {
                row.assign(kEmbeddingSize, 0.0f);
            } else if (i % 13 == 12) {
                row[static_cast<std::size_t>(rng()) % kEmbeddingSize] = std::nanf("");
            } else if (i % 17 == 16) {
                row = CoarseRow(rng);
            }
            break;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The library's own build and save of `rows`, item i at id i (none where
// `skip` says so), with the given seed (0: its default).
std::string LibraryFile(const std::vector<std::vector<float>> &rows, uint64_t seed, int skip,
                        const std::string &path) {
    LibraryIndex library(static_cast<int>(kEmbeddingSize));
    if (seed != 0) {
        library.set_seed(seed);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (skip == 0 || i % static_cast<std::size_t>(skip) != 1) {
            library.add_item(static_cast<int>(i), rows[i].data());
        }
    }
    EXPECT_TRUE(library.build(static_cast<int>(kEnrollDBTrees)));
    EXPECT_TRUE(library.save(path.c_str()));
    return ReadFile(path);
}

}  // namespace

TEST(EnrollIndexBuild, DatabaseFileIsTheLibrarysBuildByteForByte) {
    struct Case {
        int items;
        uint32_t seed;
        Rows kind;
    };
    // One row, a root of two, a single leaf (515 items fit one), a leaf and
    // a split, a few levels, and full shards.
    const Case cases[] = {
        {1, 1, Rows::Faces},     {2, 2, Rows::Mixed},     {3, 3, Rows::Repeats}, {515, 4, Rows::Faces},
        {516, 5, Rows::Mixed},   {517, 6, Rows::Coarse},  {1200, 7, Rows::Repeats}, {1500, 8, Rows::Coarse},
        {2049, 9, Rows::Mixed},  {3000, 10, Rows::Faces}, {3000, 11, Rows::Mixed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.items) + " rows, seed " + std::to_string(c.seed) + ", kind " +
                     std::to_string(static_cast<int>(c.kind)));
        const auto rows = MakeRows(c.kind, c.items, c.seed);
        vexa_test::TempDir dir;
        EnrollDB db;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_TRUE(db.InsertEmbedding(1000 + i, rows[i]));
        }
        ASSERT_TRUE(db.ExportDB(dir.path() + "/db"));
        const std::string written = ReadFile(dir.path() + "/db/vxface.db");
        const std::string expected = LibraryFile(rows, 0, 0, dir.path() + "/library.db");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected);
    }
}

TEST(EnrollIndexBuild, SameTreesForOtherSeedsAndIdsNeverAdded) {
    struct Case {
        int items;
        uint64_t seed;  // of the build's generator
        int skip;       // every skip-th id (from 1) is never added; 0: none
        Rows kind;
    };
    const Case cases[] = {
        {800, 42, 0, Rows::Mixed},
        {2100, 987654321, 7, Rows::Faces},
        {1031, 5, 3, Rows::Coarse},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.items) + " rows, seed " + std::to_string(c.seed));
        const auto rows = MakeRows(c.kind, c.items, static_cast<uint32_t>(c.seed));
        EnrollIndex index;
        index.set_seed(c.seed);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (c.skip == 0 || i % static_cast<std::size_t>(c.skip) != 1) {
                index.add_item(static_cast<int>(i), rows[i].data());
            }
        }
        ASSERT_TRUE(index.build(static_cast<int>(kEnrollDBTrees)));
        vexa_test::TempDir dir;
        const std::string path = dir.path() + "/index.db";
        ASSERT_TRUE(index.save(path.c_str()));
        EXPECT_TRUE(ReadFile(path) == LibraryFile(rows, c.seed, c.skip, dir.path() + "/library.db"));
    }
}

// A database written by an earlier build (the Annoy 1.17 node layout, as the
// R package's copy of the header wrote it) still loads, searches the same and
// is written back byte for byte. The fixture holds 48 instances in six
// subjects; expected_neighbours.json holds each instance's six nearest
// neighbours as that build found them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qelt/optiva/enroll_db.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

const std::string kFixture = VEXA_FACE_TEST_DATA "/annoy_1_17_database";

}  // namespace

TEST(EnrollDBFormat, EarlierDatabaseLoadsAndSearchesAsBefore) {
    EnrollDB db;
    ASSERT_TRUE(db.LoadDB(kFixture));
    ASSERT_EQ(db.GetInstanceCount(), 48u);
    EXPECT_EQ(db.GetSubjectId("subject3"), 3u);

    const auto expected = nlohmann::json::parse(ReadFile(kFixture + "/expected_neighbours.json"));
    ASSERT_EQ(expected.size(), 48u);
    for (uint32_t i = 0; i < 48; ++i) {
        const float *row = db.EmbeddingData(i);
        ASSERT_NE(row, nullptr);
        std::vector<float> query(row, row + kEmbeddingSize);
        std::vector<float> similarities;
        std::vector<uint32_t> ids;
        ASSERT_TRUE(db.SearchIndex(query, 6, similarities, ids, 1.0f));
        EXPECT_EQ(ids, expected[i]["ids"].get<std::vector<uint32_t>>()) << "instance " << i;
        EXPECT_EQ(similarities, expected[i]["similarities"].get<std::vector<float>>()) << "instance " << i;
    }
}

TEST(EnrollDBFormat, EarlierDatabaseIsWrittenBackByteForByte) {
    EnrollDB db;
    ASSERT_TRUE(db.LoadDB(kFixture));
    vexa_test::TempDir dir;
    ASSERT_TRUE(db.SaveEmbeddingData(dir.path() + "/vxface.db"));
    EXPECT_TRUE(ReadFile(dir.path() + "/vxface.db") == ReadFile(kFixture + "/vxface.db"));
}

// A save that would open a new shard of "unknown" and whose insert fails
// leaves nothing behind: the enrolment root holds exactly what it held, file
// for file, and memory is as before. Once the store takes it, the same save
// opens the shard.
#include "change_test_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

constexpr int kShardCapacity = 3000;

// Every file and directory under `root`, the files by their size and a
// hash of their bytes.
std::map<std::string, std::string> Tree(const std::string &root) {
    std::map<std::string, std::string> tree;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string().substr(root.size());
        if (entry.is_directory()) {
            tree[path] = "<directory>";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            tree[path] = std::to_string(content.size()) + " bytes, hash " +
                         std::to_string(std::hash<std::string>{}(content));
        }
    }
    return tree;
}

class SaveShardsTest : public ChangeTest {
protected:
    // "unknown" starts with its one shard full.
    void SeedFullShard() {
        // None of them near the saved face, Axis(0).
        Records rows;
        for (int i = 0; i < kShardCapacity; ++i) {
            rows.push_back(Row(Axis(1 + i % (kDim - 1)), 500000 + i));
        }
        Seed(rows);
    }

    bool HasSecondShard() {
        return FaceOpInspector::Locked(*face,
                                       [&] { return FaceOpInspector::Manager(*face).HasEnrollDB("unknown2"); });
    }
};

TEST_F(SaveShardsTest, AFailedSaveLeavesNoShardOnDiskOrInMemory) {
    struct Case {
        const char *name;
        bool leftover;  // an "unknown2" of an earlier run is in the root
    };
    for (const Case &c : {Case{"nothing there", false}, Case{"a shard of an earlier run", true}}) {
        SCOPED_TRACE(c.name);
        SeedFullShard();
        if (c.leftover) {
            std::filesystem::create_directories(enrolRoot + "/unknown2");
            std::ofstream(enrolRoot + "/unknown2/vxface.db", std::ios::binary) << "old index";
        }
        Start();
        ASSERT_FALSE(HasSecondShard());
        const auto treeBefore = Tree(enrolRoot);
        const auto heldBefore = Held("unknown");
        ASSERT_EQ(heldBefore.size(), static_cast<std::size_t>(kShardCapacity));

        const json faces = {{"1", Request(Axis(0))}};
        Break("vx_face_db", "INSERT");
        const auto failed = Post("/psql/savefacedata", faces);
        EXPECT_EQ(failed.status, 500) << failed.body;
        EXPECT_EQ(Tree(enrolRoot), treeBefore);
        EXPECT_FALSE(HasSecondShard());
        EXPECT_EQ(Held("unknown"), heldBefore);
        EXPECT_MEMORY_MATCHES_STORE();

        Mend("vx_face_db");
        const auto saved = Post("/psql/savefacedata", faces);
        ASSERT_EQ(saved.status, 200) << saved.body;
        EXPECT_TRUE(HasSecondShard());
        EXPECT_EQ(Held("unknown").size(), heldBefore.size() + 1);
        EXPECT_TRUE(std::filesystem::is_regular_file(enrolRoot + "/unknown2/vxface.json"));
        if (c.leftover) {
            EXPECT_NE(Tree(enrolRoot)["/unknown2/vxface.db"], treeBefore.at("/unknown2/vxface.db"));
        }
        EXPECT_MEMORY_MATCHES_STORE();

        Stop();
        PgTest::TearDown();  // a fresh store and root for the next case
        std::filesystem::remove_all(enrolRoot);
    }
}

}  // namespace

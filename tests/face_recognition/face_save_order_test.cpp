// Saves sent together by several clients give exactly what the same saves
// sent one at a time, in the order they took effect, give: the same replies,
// the same stored rows and the same database files byte for byte. A save does
// part of its work before its turn, against memory as it stands then; this
// shows that whatever an earlier save changed meanwhile is taken into account.
#include "face_service_fixture.h"
#include "memory_check.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

namespace fs = std::filesystem;

std::vector<float> Unit(std::vector<float> v) {
    double norm = 0.0;
    for (const float x : v) norm += static_cast<double>(x) * x;
    for (float &x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

std::vector<float> RandomUnit(std::mt19937 &gen) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (float &x : v) x = normal(gen);
    return Unit(std::move(v));
}

// A face of `person`: close to it (cosine about 0.8), far from everyone else.
std::vector<float> Sighting(const std::vector<float> &person, std::mt19937 &gen) {
    std::normal_distribution<float> noise(0.0f, 0.75f / std::sqrt(static_cast<float>(kDim)));
    std::vector<float> v = person;
    for (float &x : v) x += noise(gen);
    return Unit(std::move(v));
}

struct Save {
    json body;
    json reply;
    uint64_t firstUid = 0;
};

class SaveOrderTest : public FaceServiceTest {
protected:
    // Every file under the enrolment root, by its path below it, after each
    // searchable database has written its files.
    std::map<std::string, std::string> DatabaseFiles() {
        FaceOpInspector::Locked(*face, [&] {
            auto &manager = FaceOpInspector::Manager(*face);
            for (const char *name : {"unknown", "known", "invalid_unknown", "invalid_known"}) {
                EXPECT_TRUE(manager.UpdateDB(name)) << name;
            }
        });
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::recursive_directory_iterator(enrolRoot)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            files[fs::relative(entry.path(), enrolRoot).string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return files;
    }

    std::vector<std::string> StoredRows() {
        std::vector<std::string> rows;
        for (const auto &row :
             Admin("SELECT uid, tid, subject_id, camera_id, subject_name, is_verified, is_valid_embed, embed::text, "
                   "blurness, instance_name FROM vx_face_db ORDER BY uid")) {
            std::string text;
            for (const auto &field : row) text += std::string(field.is_null() ? "NULL" : field.c_str()) + "|";
            rows.push_back(text);
        }
        return rows;
    }

    std::string MemoryNow() {
        return FaceOpInspector::Locked(*face, [&] {
            return MemoryDifferences(*face, [this](const std::string &s) { return Admin(s); });
        });
    }
};

TEST_F(SaveOrderTest, SavesSentTogetherEqualTheSameSavesOneAtATime) {
    std::mt19937 gen(20261215);
    // Stored subjects of five faces each, over three shards of "unknown",
    // and a few in "invalid_unknown".
    std::vector<std::vector<float>> stored;
    Records seed;
    for (int s = 0; s < 1300; ++s) {
        stored.push_back(RandomUnit(gen));
        for (int k = 0; k < 5; ++k) seed.push_back(Row(Sighting(stored.back(), gen), 500000 + s));
    }
    for (int s = 0; s < 20; ++s) {
        seed.push_back(Row(Sighting(stored[static_cast<std::size_t>(s)], gen), 500000 + s, "", true, false));
    }
    Seed(seed);
    // The same store once more, for the saves one at a time.
    const std::string copy = db + "_one";
    psql_test::AdminExec(cluster, "postgres", "CREATE DATABASE " + copy + " TEMPLATE " + db + " OWNER " + role);
    // The test drops the database it leaves first; the fixture, the other.
    struct DropFirst {
        const vexa_test::PgCluster &cluster;
        std::string name;
        ~DropFirst() { psql_test::AdminExec(cluster, "postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
    } dropFirst{cluster, db};

    // People the saves show: stored ones, and new ones that several clients
    // see at about the same time, so that a save often meets a subject an
    // earlier save of the same moment made or grew.
    std::vector<std::vector<float>> people;
    for (int p = 0; p < 12; ++p) people.push_back(stored[static_cast<std::size_t>(p * 97)]);
    for (int p = 0; p < 12; ++p) people.push_back(RandomUnit(gen));
    constexpr int kClients = 4;
    constexpr int kSavesEach = 10;
    std::vector<std::vector<Save>> saves(kClients);
    for (int c = 0; c < kClients; ++c) {
        for (int i = 0; i < kSavesEach; ++i) {
            json body = json::object();
            for (int t = 0; t < 4; ++t) {
                const auto &person = people[gen() % people.size()];
                json face = Request(Sighting(person, gen), {{"camera_id", "cam-" + std::to_string(c)}});
                if (gen() % 8 == 0) face["isValidEmbed"] = false;
                body[std::to_string(c * 100 + i * 4 + t)] = face;
            }
            saves[static_cast<std::size_t>(c)].push_back({body, {}, 0});
        }
    }

    Start(2, 8);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (auto &save : saves[static_cast<std::size_t>(c)]) {
                const auto reply = Post("/psql/savefacedata", save.body);
                if (reply.status != 200) {
                    ADD_FAILURE() << "save answered " << reply.status << ": " << reply.body;
                    continue;
                }
                save.reply = Body(reply);
            }
        });
    }
    for (auto &client : clients) client.join();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(MemoryNow(), "");

    // The order the saves took effect in: unique ids are handed out in it.
    std::vector<Save *> order;
    for (auto &list : saves) {
        for (auto &save : list) {
            save.firstUid = UINT64_MAX;
            for (const auto &[tracker, inserted] : save.reply["inserted_instances"].items()) {
                save.firstUid = std::min(save.firstUid, inserted["unique_id"].get<uint64_t>());
            }
            order.push_back(&save);
        }
    }
    std::sort(order.begin(), order.end(), [](const Save *a, const Save *b) { return a->firstUid < b->firstUid; });
    const auto together = StoredRows();
    const auto togetherFiles = DatabaseFiles();
    EXPECT_GT(Count("SELECT count(DISTINCT subject_id) FROM vx_face_db WHERE subject_id NOT BETWEEN 500000 AND 501299"),
              3);

    Stop();
    db = copy;
    enrolRoot = tmp.file("enrol-one");
    Start(2, 8);
    for (const Save *save : order) {
        const auto reply = Post("/psql/savefacedata", save->body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Body(reply)["inserted_instances"], save->reply["inserted_instances"]) << save->body.dump();
    }
    EXPECT_EQ(StoredRows(), together);
    const auto oneFiles = DatabaseFiles();
    ASSERT_EQ(oneFiles.size(), togetherFiles.size());
    for (const auto &[path, bytes] : togetherFiles) {
        const auto found = oneFiles.find(path);
        ASSERT_NE(found, oneFiles.end()) << path;
        EXPECT_TRUE(found->second == bytes) << path;
    }
    EXPECT_EQ(MemoryNow(), "");
}

}  // namespace

// The face service behind a pool of handler threads: searches run beside
// saves and see whole saves only, changing requests take effect in arrival
// order, memory equals the store after every request, and /ping, searches and
// queries are answered while a save waits for PostgreSQL or builds its
// indexes, and settings sent among saves and searches never stop the service.
#include "face_service_fixture.h"
#include "memory_check.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

class ConcurrencyTest : public FaceServiceTest {
protected:
    // Memory against the store at a point between whole changing requests.
    std::string MemoryNow() {
        return FaceOpInspector::Locked(*face, [&] {
            return MemoryDifferences(*face, [this](const std::string &s) { return Admin(s); });
        });
    }
    // One face along `axis` with a valid and one with an invalid embedding:
    // a save puts them in one new subject, in "unknown" and "invalid_unknown".
    static json Pair(int axis) {
        return {{"1", Request(Axis(axis))}, {"2", Request(Axis(axis), {{"isValidEmbed", false}})}};
    }
};

TEST_F(ConcurrencyTest, SearchersSeeWholeSavesAndMemoryMatchesTheStoreAfterEveryRequest) {
    Seed({Row(Axis(500), 400001, "Kay"), Row(Axis(501), 400002, "Lee")});
    Start(2, 8);
    constexpr int kSavers = 4;
    constexpr int kSavesEach = 12;
    constexpr int kSearchers = 4;

    std::mutex mutex;
    std::set<int> sent;       // guarded by mutex: axes whose save was sent
    std::set<int> completed;  // guarded by mutex: axes whose save was answered
    std::atomic<int> saversLeft{kSavers};
    std::atomic<int> searches{0};
    std::vector<std::string> failures[kSavers + kSearchers];

    std::vector<std::thread> threads;
    for (int s = 0; s < kSavers; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < kSavesEach; ++i) {
                const int axis = s * kSavesEach + i;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    sent.insert(axis);
                }
                const auto reply = Post("/psql/savefacedata", Pair(axis));
                if (reply.status != 200) {
                    failures[s].push_back("save answered " + std::to_string(reply.status));
                    continue;
                }
                const json inserted = Body(reply)["inserted_instances"];
                if (inserted["1"]["subject_id"] != inserted["2"]["subject_id"]) {
                    failures[s].push_back("a pair was split: " + inserted.dump());
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    completed.insert(axis);
                }
                const std::string differences = MemoryNow();
                if (!differences.empty()) failures[s].push_back(differences);
            }
            --saversLeft;
        });
    }
    for (int r = 0; r < kSearchers; ++r) {
        threads.emplace_back([&, r] {
            auto &failed = failures[kSavers + r];
            unsigned pick = static_cast<unsigned>(r);
            // Search on until every saver is done, and at least a few times.
            for (int n = 0; saversLeft > 0 || n < 5; ++n) {
                int axis = 500;
                bool done = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!sent.empty()) {
                        pick = pick * 1103515245u + 12345u;
                        auto it = sent.begin();
                        std::advance(it, static_cast<long>((pick >> 8) % sent.size()));
                        axis = *it;
                        done = completed.count(axis) > 0;
                    }
                }
                if (r == 0 && n % 4 == 0) {
                    const auto known = Post("/search/subjects", {{"7", Request(Axis(500))}});
                    if (known.status != 200 || Body(known)["searched_instances"]["7"]["subject_id"] != 400001) {
                        failed.push_back("the named subject was not found: " + known.body);
                    }
                }
                if (axis == 500) continue;
                const auto reply = Post("/search/subjects", Pair(axis));
                ++searches;
                if (reply.status != 200) {
                    failed.push_back("search answered " + std::to_string(reply.status));
                    continue;
                }
                const json found = Body(reply)["searched_instances"];
                if (found.contains("1") != found.contains("2")) {
                    failed.push_back("half a save seen for axis " + std::to_string(axis) + ": " + found.dump());
                } else if (done && !found.contains("1")) {
                    failed.push_back("a finished save is not found for axis " + std::to_string(axis));
                } else if (found.contains("1") && found["1"]["subject_id"] != found["2"]["subject_id"]) {
                    failed.push_back("a pair found under two subjects: " + found.dump());
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    for (const auto &list : failures) {
        for (const auto &f : list) ADD_FAILURE() << f;
    }
    EXPECT_GT(searches.load(), 0);
    // Every face stored exactly once, each pair under its own new subject.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id NOT IN (400001, 400002)"),
              2 * kSavers * kSavesEach);
    EXPECT_EQ(Count("SELECT count(DISTINCT subject_id) FROM vx_face_db WHERE subject_id NOT IN (400001, 400002)"),
              kSavers * kSavesEach);
    EXPECT_EQ(MemoryNow(), "");
}

TEST_F(ConcurrencyTest, ReadsAreAnsweredWhileASaveWaitsAndChangesKeepTheirOrder) {
    Seed({Row(Axis(500), 400001, "Kay")});
    Start(1, 4);
    ASSERT_EQ(Post("/psql/savefacedata", Pair(1)).status, 200);

    // The face table is locked, so the next save waits inside its INSERT.
    pqxx::connection blocker(psql_test::AdminConnText(cluster, db));
    pqxx::work lockTx(blocker);
    lockTx.exec("LOCK TABLE vx_face_db IN EXCLUSIVE MODE");
    net_test::Reply first, second;
    std::thread firstSave([&] { first = Post("/psql/savefacedata", Pair(2)); });
    const auto waitingInserts = [&] {
        return Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "wait_event_type = 'Lock' AND query LIKE 'INSERT INTO vx_face_db%'");
    };
    while (waitingInserts() == 0) {
        std::this_thread::yield();
    }
    // A second change arrives later and must wait for the first.
    std::thread secondSave([&] { second = Post("/psql/savefacedata", Pair(3)); });

    // Meanwhile every read is answered, and sees memory as before the save.
    for (int i = 0; i < 3; ++i) {
        const auto ping = net_test::Fetch(port, "GET", "/ping");
        EXPECT_EQ(ping.status, 200);
        EXPECT_EQ(ping.body, "\npong");
        const auto search = Post("/search/subjects", Pair(1));
        ASSERT_EQ(search.status, 200);
        EXPECT_TRUE(Body(search)["searched_instances"].contains("1"));
        EXPECT_FALSE(Body(Post("/search/subjects", Pair(2)))["searched_instances"].contains("1"));
        EXPECT_EQ(net_test::Fetch(port, "GET", "/db/unknown").status, 200);
        EXPECT_EQ(net_test::Fetch(port, "GET", "/search/settings").status, 200);
    }
    EXPECT_EQ(waitingInserts(), 1);  // still held: the reads did not wait for it
    lockTx.commit();
    firstSave.join();
    secondSave.join();
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    // New subject ids come from one sequence in the order of the saves.
    EXPECT_LT(Body(first)["inserted_instances"]["1"]["subject_id"].get<int64_t>(),
              Body(second)["inserted_instances"]["1"]["subject_id"].get<int64_t>());
    EXPECT_LT(Body(first)["inserted_instances"]["1"]["unique_id"].get<uint64_t>(),
              Body(second)["inserted_instances"]["1"]["unique_id"].get<uint64_t>());
    EXPECT_TRUE(Body(Post("/search/subjects", Pair(2)))["searched_instances"].contains("2"));
    EXPECT_EQ(MemoryNow(), "");
}

// A save builds its indexes before it shuts readers out: a search sent
// between the two steps is answered, from memory as before the save.
TEST_F(ConcurrencyTest, SearchesAreAnsweredWhileASaveBuildsItsIndexes) {
    Seed({Row(Axis(500), 400001, "Kay")});
    Start(1, 4);
    ASSERT_EQ(Post("/psql/savefacedata", Pair(1)).status, 200);

    int hookRuns = 0;
    net_test::Reply between;
    // Set as a change, so that the save's handler sees it.
    FaceOpInspector::Locked(*face, [&] {
        FaceOpInspector::BetweenInsertSteps(*face) = [&] {
            ++hookRuns;
            between = Post("/search/subjects", Pair(2));
        };
    });
    const auto save = Post("/psql/savefacedata", Pair(2));
    ASSERT_EQ(save.status, 200) << save.body;
    FaceOpInspector::Locked(*face, [&] { FaceOpInspector::BetweenInsertSteps(*face) = nullptr; });
    EXPECT_EQ(hookRuns, 1);
    ASSERT_EQ(between.status, 200) << between.body;
    EXPECT_FALSE(Body(between)["searched_instances"].contains("1")) << between.body;
    EXPECT_TRUE(Body(Post("/search/subjects", Pair(2)))["searched_instances"].contains("1"));
    EXPECT_EQ(MemoryNow(), "");
}

// Settings hold their turn and memory for the whole request. Taken the other
// way round, a setting that holds memory and waits for the turn, while a save
// holds the turn and waits for memory to commit, stops both for good, and
// every changing and reading request behind them. A request that gets no
// answer within a generous bound therefore fails the test.
TEST_F(ConcurrencyTest, SettingsSavesAndSearchesTogetherAreAllAnswered) {
    Seed({Row(Axis(500), 400001, "Kay")});
    Start(1, 8);
    // Settings that leave every value as it is, so the rest of the suite
    // runs as before.
    const std::string level = Body(net_test::Fetch(port, "GET", "/logging"))["level"];
    struct Setting {
        std::string target;
        std::string body;
    };
    const std::vector<Setting> settings = {
        {"/logging", json{{"level", level}}.dump()},
        {"/psql/conf_settings?default_conf=0.95&slope=-3&bias=0.9", ""},
        {"/search/settings?num_enroll=20", ""},
    };
    constexpr int kSavers = 2;
    constexpr int kSavesEach = 15;
    constexpr int kSetters = 2;
    constexpr int kSettingsEach = 45;
    constexpr int kSearchers = 2;
    constexpr int kSearchesEach = 30;
    constexpr std::chrono::seconds kPatience(60);

    std::mutex mutex;
    std::vector<std::string> failures;  // guarded by mutex
    std::atomic<bool> stuck{false};
    const auto request = [&](const std::string &target, const std::string &body) {
        const auto reply = net_test::FetchWithin(kPatience, port, "POST", target, body, "application/json");
        if (reply.status != 200) {
            std::lock_guard<std::mutex> lock(mutex);
            failures.push_back("POST " + target + " answered " + std::to_string(reply.status));
            stuck = stuck || reply.status == 0;
        }
        return reply.status == 0;  // no answer: the service is stuck, stop sending
    };
    std::vector<std::thread> threads;
    for (int s = 0; s < kSavers; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < kSavesEach && !stuck; ++i) {
                request("/psql/savefacedata", Pair(s * kSavesEach + i).dump());
            }
        });
    }
    for (int t = 0; t < kSetters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSettingsEach && !stuck; ++i) {
                const Setting &setting = settings[(t + i) % settings.size()];
                request(setting.target, setting.body);
            }
        });
    }
    for (int r = 0; r < kSearchers; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < kSearchesEach && !stuck; ++i) {
                request("/search/subjects", Pair((r * kSearchesEach + i) % (kSavers * kSavesEach)).dump());
            }
        });
    }
    for (auto &t : threads) t.join();
    for (const auto &f : failures) ADD_FAILURE() << f;
    if (stuck) {
        // Its handlers wait for each other for ever: the service cannot be
        // stopped, so the test program ends here, failed.
        std::cout << "The face service stopped answering; ending the test program" << std::endl;
        std::_Exit(1);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id <> 400001"), 2 * kSavers * kSavesEach);
    EXPECT_EQ(MemoryNow(), "");
}

}  // namespace

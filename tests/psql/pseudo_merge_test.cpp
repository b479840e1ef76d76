// The pseudo-merge relation: cycle refusal, flattening and the table rewrite.
#include "psql_fixture.h"
#include "qelt/psql/face_psql_manager.h"

#include <vector>

using namespace psql_test;
using qelt::vexa::FacePsqlManager;
using qelt::vexa::PseudoMergeCache;
using qelt::vexa::PseudoMergeGroup;

namespace {

// Each test gets its own role and database from PgTest. haveCluster becomes true only at the end
// of PgTest::SetUp, so the store connects only when that setup got through, and an ASSERT failure
// here ends the test before its body runs.
class PseudoMergeTest : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (haveCluster) {
            ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
        }
    }
    // The table as parent -> children, one row per parent expected.
    PseudoMergeCache Table() {
        PseudoMergeCache rows;
        // array_to_string turns the children into one comma list, e.g. "10,11,12". An empty array
        // gives "", which leaves the loop unentered and the parent with no children. Rows come in
        // uid order.
        for (const auto &row : Admin("SELECT parent_subject_id, array_to_string(child_subject_ids, ',') FROM "
                                     "vx_pseudo_merge ORDER BY uid")) {
            std::vector<uint32_t> children;
            std::string list = row[1].c_str();
            std::size_t start = 0;
            // Tracing "31,21": the comma at 2 yields 31 and start becomes 3; no further comma is
            // found, so the end of the list closes 21 and start becomes 6, which ends the loop.
            while (start < list.size()) {
                std::size_t comma = list.find(',', start);
                if (comma == std::string::npos) {
                    comma = list.size();
                }
                children.push_back(static_cast<uint32_t>(std::stoul(list.substr(start, comma - start))));
                start = comma + 1;
            }
            // A second row for a parent would silently replace the first in the map; this check
            // makes such a row a test failure instead.
            EXPECT_EQ(rows.count(row[0].as<uint32_t>()), 0u) << "two rows for one parent";
            rows[row[0].as<uint32_t>()] = children;
        }
        return rows;
    }
    // The store's basic insert is used to write the starting rows. It must accept every seed,
    // including the 7 <-> 8 cycle in the refusal cases.
    void Seed(const PseudoMergeCache &cache) {
        for (const auto &entry : cache) {
            ASSERT_TRUE(store.InsertPseudoMergeGroupBasic({entry.first, entry.second}));
        }
    }
    FacePsqlManager store;
};

TEST_F(PseudoMergeTest, CyclesAreRefusedAndNothingChanges) {
    // The third case seeds an existing cycle and then inserts an unrelated group, and it still
    // expects a refusal. Its message has no node number, because either 7 or 8 may be reported.
    const struct {
        PseudoMergeCache cache;
        PseudoMergeGroup group;
        const char *message;
    } cases[] = {
        {{}, {5, {5, 6}}, "Direct self-reference detected: 5 -> [5]"},
        {{{1, {2}}}, {2, {1}}, "Cycle detected involving node 2"},
        {{{7, {8}}, {8, {7}}}, {9, {10}}, "Cycle detected involving node"},  // an old cycle elsewhere
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Each case starts from an empty table so that rows from an earlier case cannot trip its
        // cycle check.
        Admin("DELETE FROM vx_pseudo_merge");
        Seed(c.cache);
        // A copy is passed so that the comparison below can show the refused call left the
        // caller's cache exactly as given.
        PseudoMergeCache cache = c.cache;
        LogCapture log;
        EXPECT_FALSE(store.InsertPseudoMergeGroup(c.group, cache));
        // CountContaining matches substrings, so this expects exactly one line naming the cycle
        // and, below, exactly one naming the refused parent.
        EXPECT_EQ(log.CountContaining(c.message), 1u);
        EXPECT_EQ(log.CountContaining("Circular dependency detected for parent " +
                                      std::to_string(c.group.parent_subject_id)),
                  1u);
        EXPECT_EQ(cache, c.cache);
        // The refusal must also leave the table untouched: nothing is written when a cycle is
        // found.
        EXPECT_EQ(Table(), c.cache);
    }
}

TEST_F(PseudoMergeTest, GroupsAreFlattenedAndTheTableFollows) {
    struct Case {
        PseudoMergeCache before;
        PseudoMergeGroup group;
        PseudoMergeCache after;
    };
    // The cases, in order: an unrelated group is simply added. 20 -> {10, 13} absorbs group 10, so
    // 10's children follow it and 10's own row goes. Adding 20 -> {21} rewrites the parent 30 that
    // lists 20, replacing 20 with 21, and 20's own row is still kept. 40 -> {42, 41} merges into
    // the existing 41 without a duplicate, with the existing order first.
    const std::vector<Case> cases = {
        {{{3, {4}}}, {9, {8}}, {{3, {4}}, {9, {8}}}},
        {{{10, {11, 12}}}, {20, {10, 13}}, {{20, {10, 11, 12, 13}}}},
        {{{30, {20, 31}}}, {20, {21}}, {{30, {31, 21}}, {20, {21}}}},
        {{{40, {41}}}, {40, {42, 41}}, {{40, {41, 42}}}},
    };
    for (const auto &c : cases) {
        Admin("DELETE FROM vx_pseudo_merge");
        Seed(c.before);
        PseudoMergeCache cache = c.before;
        LogCapture log;
        ASSERT_TRUE(store.InsertPseudoMergeGroup(c.group, cache));
        EXPECT_EQ(cache, c.after);
        EXPECT_EQ(Table(), c.after);
        // The bogus entry 999 must disappear, which shows that loading replaces the cache instead
        // of merging into it.
        PseudoMergeCache loaded{{999, {1}}};
        ASSERT_TRUE(store.LoadPseudoMergeGroups(loaded));
        EXPECT_EQ(loaded, c.after);
        // Only the absorbing case is checked here: its rewrite is one upsert, for row 20, and one
        // delete, for row 10.
        if (c.group.parent_subject_id == 20 && c.before.count(10)) {
            EXPECT_TRUE(log.Has("Successfully synced memory cache to database: 1 relationships updated/inserted, "
                                "1 deleted"));
            EXPECT_TRUE(log.Has("Flattened merge group in memory: 20 -> 10, 11, 12, 13 (original: 10, 13)"));
        }
    }
}

TEST_F(PseudoMergeTest, FailedRewriteLeavesTableAndCacheAsTheyWere) {
    const PseudoMergeCache before{{1, {2}}, {3, {4}}};
    Seed(before);
    // Any row written for parent 3 now fails, late in the rewrite or early.
    Admin("ALTER TABLE vx_pseudo_merge ADD CONSTRAINT no_three CHECK (parent_subject_id <> 3 OR "
          "cardinality(child_subject_ids) < 2)");
    // The call gets a copy, so it can be compared afterwards with the original.
    PseudoMergeCache cache = before;
    LogCapture log;
    EXPECT_FALSE(store.InsertPseudoMergeGroup({3, {5}}, cache));
    EXPECT_TRUE(log.Has("Failed to upsert group 3 -> 4, 5 to database"));
    EXPECT_TRUE(log.Has("Failed to sync memory cache to database"));
    // After the failure both the cache and the table match the state before the call, so a failed
    // rewrite is all-or-nothing for the caller.
    EXPECT_EQ(cache, before);
    EXPECT_EQ(Table(), before);
}

TEST_F(PseudoMergeTest, LoadAndDelete) {
    // The stale entry must be cleared by a load from the empty table.
    PseudoMergeCache cache{{1, {1}}};
    LogCapture log;
    ASSERT_TRUE(store.LoadPseudoMergeGroups(cache));
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(log.Has("Loaded 0 pseudo merge groups from database"));

    // Parent 6 has two rows and only the later one, {3}, survives the load. Parent 7's empty array
    // loads as an empty child list.
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (6, '{1,2}'), (6, '{3}'), "
          "(7, '{}')");
    // Dropping NOT NULL lets a NULL array in. The expectation below has no parent 8, so such a row
    // is left out of the loaded cache.
    Admin("ALTER TABLE vx_pseudo_merge ALTER COLUMN child_subject_ids DROP NOT NULL");
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (8, NULL)");
    ASSERT_TRUE(store.LoadPseudoMergeGroups(cache));
    EXPECT_EQ(cache, (PseudoMergeCache{{6, {3}}, {7, {}}}));

    ASSERT_TRUE(store.DeletePseudoMergeGroup(6));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_pseudo_merge WHERE parent_subject_id = 6"), 0);
    EXPECT_TRUE(log.Has("Deleted pseudo merge group for parent subject 6"));

    // A failed load keeps the cache it was given.
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (9, '{-5}')");
    // The row with a negative child makes the load fail, as the expectation below requires.
    PseudoMergeCache kept{{1, {2}}};
    EXPECT_FALSE(store.LoadPseudoMergeGroups(kept));
    EXPECT_EQ(kept, (PseudoMergeCache{{1, {2}}}));
    // With the table gone, both loading and deleting must report failure, and the cache still
    // stays as given.
    Admin("DROP TABLE vx_pseudo_merge");
    EXPECT_FALSE(store.LoadPseudoMergeGroups(kept));
    EXPECT_EQ(kept, (PseudoMergeCache{{1, {2}}}));
    EXPECT_FALSE(store.DeletePseudoMergeGroup(1));
}

}  // namespace

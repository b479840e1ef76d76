// The tracker's construction values, the process-wide tracklet ids, lookup,
// refresh requests and clearing of face-unlock tokens.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qelt/optiva/vx_face_tracker.h"

namespace {

using namespace qelt::optiva;

// Float members are compared with exact equality against the same literals the defaults use, so
// any change to a default value fails here.
TEST(FaceTracker, ConstructionValues) {
    const VxFaceTracker tracker;
    EXPECT_EQ(tracker.maxPitch, 45.0f);
    EXPECT_EQ(tracker.maxRoll, 45.0f);
    EXPECT_EQ(tracker.maxYaw, 50.0f);
    EXPECT_EQ(tracker.matchThreshold, 1.19f);
    EXPECT_EQ(tracker.fasThreshold, 0.5f);
    EXPECT_EQ(tracker.trackWindowMs, 2000u);
    EXPECT_TRUE(tracker.strictMode);
    EXPECT_TRUE(tracker.embedTracklets.empty());
    EXPECT_TRUE(tracker.plainTracklets.empty());
    EXPECT_EQ(tracker.fasMaxCount, 100);
    EXPECT_EQ(tracker.fasMinCount, 5);

    // A fresh tracklet counts itself as matched once, has no final subject (id -1), and starts
    // with empty history and candidates and zeroed timestamps.
    const VxFaceTracklet t;
    EXPECT_FALSE(t.lost || t.refresh || t.unlockReported);
    EXPECT_EQ(t.matchedCount, 1u);
    EXPECT_EQ(t.finalSubjectId, -1);
    EXPECT_TRUE(t.finalSubjectName.empty());
    EXPECT_TRUE(t.fasHistory.empty());
    EXPECT_TRUE(t.candidates.empty());
    EXPECT_EQ(t.stillSinceMs, 0u);
    EXPECT_EQ(t.lastFasMs, 0u);
}

TEST(FaceTracker, IdsAreSharedAndNeverRepeated) {
    // A local counter starts at 0. Next advances it and returns the new value, and Last reads the
    // latest value without advancing, so the sequence is 0, then 1, 2, with Last equal to 2.
    TrackletIdCounter local;
    EXPECT_EQ(local.Last(), 0);
    EXPECT_EQ(local.Next(), 1);
    EXPECT_EQ(local.Next(), 2);
    EXPECT_EQ(local.Last(), 2);

    // Other tests in the process may already have drawn ids, so every check below is made relative
    // to `before` rather than to absolute values.
    const int32_t before = ProcessTrackletIds().Last();
    EXPECT_EQ(NextTrackletId(), before + 1);
    // Two calls give the same address, so NextTrackletId and ProcessTrackletIds() share one
    // process-wide counter.
    EXPECT_EQ(&ProcessTrackletIds(), &ProcessTrackletIds());
    // Four threads draw at once: every id once, none skipped.
    constexpr int kPerThread = 5000;
    // Each thread appends only to its own vector, so push_back needs no lock; the counter is the
    // one shared object.
    std::vector<std::vector<int32_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto &ids : drawn)
        threads.emplace_back([&ids] {
            for (int i = 0; i < kPerThread; ++i)
                ids.push_back(NextTrackletId());
        });
    for (auto &t : threads)
        t.join();
    std::vector<bool> seen(4 * kPerThread, false);
    for (const auto &ids : drawn)
        for (int32_t id : ids) {
            // The single draw above took before+1, so the 20000 threaded ids should be before+2
            // through before+20001; k maps them onto 0..19999, e.g. id before+2 gives k 0.
            const int32_t k = id - before - 2;
            // ASSERT rather than EXPECT, so an out-of-range id stops the test before `seen[k]` is
            // indexed with it.
            ASSERT_TRUE(k >= 0 && k < 4 * kPerThread) << id;
            EXPECT_FALSE(seen[k]) << id;
            seen[k] = true;
        }
    // With no id skipped or drawn twice, the last value is before + 1 + 20000.
    EXPECT_EQ(ProcessTrackletIds().Last(), before + 1 + 4 * kPerThread);
}

// The record's similarity is nonzero and its token non-empty, so ClearTrackletTokens has something
// visible to reset.
VxFaceTracklet WithToken(const std::string &token) {
    VxFaceTracklet t;
    t.faceObject.identity = std::make_shared<ObjectIDs>();
    t.faceObject.identity->access_face_token = token;
    t.faceObject.identity->access_similarity = 1.6f;
    return t;
}

TEST(FaceTracker, FindInvalidateAndClearTokens) {
    VxFaceTracker tracker;
    tracker.embedTracklets[3] = WithToken("tok-3");
    tracker.embedTracklets[7] = WithToken("tok-7");
    tracker.plainTracklets[5] = VxFaceTracklet();  // no record
    tracker.plainTracklets[7] = VxFaceTracklet();  // same id in both maps
    tracker.plainTracklets[7].maxConfidence = 0.5f;

    // FindTracklet returns a pointer into the map, so comparing addresses checks it found that
    // exact entry.
    EXPECT_EQ(tracker.FindTracklet(3), &tracker.embedTracklets[3]);
    EXPECT_EQ(tracker.FindTracklet(5), &tracker.plainTracklets[5]);
    EXPECT_EQ(tracker.FindTracklet(7), &tracker.embedTracklets[7]);  // faces with a record first
    EXPECT_EQ(tracker.FindTracklet(4), nullptr);
    EXPECT_EQ(tracker.FindTracklet(-1), nullptr);

    // Marks refresh on the id's entry in each map that holds it, leaving every other id unmarked.
    tracker.InvalidateTracklet(7);
    EXPECT_TRUE(tracker.embedTracklets[7].refresh);
    EXPECT_TRUE(tracker.plainTracklets[7].refresh);
    EXPECT_FALSE(tracker.embedTracklets[3].refresh);
    EXPECT_FALSE(tracker.plainTracklets[5].refresh);
    tracker.InvalidateTracklet(99);  // unknown: nothing happens
    // The size check shows that invalidating an unknown id inserts no entries into either map.
    EXPECT_EQ(tracker.embedTracklets.size() + tracker.plainTracklets.size(), 4u);

    tracker.InvalidateAllTracklets();
    for (auto *map : {&tracker.embedTracklets, &tracker.plainTracklets})
        for (const auto &entry : *map)
            EXPECT_TRUE(entry.second.refresh) << entry.first;

    // A token shared with the caller's face is cleared there too.
    const ObjectIDsPtr shared = tracker.embedTracklets[3].faceObject.identity;
    tracker.ClearTrackletTokens();
    EXPECT_TRUE(shared->access_face_token.empty());
    EXPECT_EQ(shared->access_similarity, 0.0f);
    EXPECT_TRUE(tracker.embedTracklets[7].faceObject.identity->access_face_token.empty());
    // A tracklet without a record keeps none: clearing tokens does not create an identity.
    EXPECT_FALSE(tracker.plainTracklets[5].faceObject.identity);
}

}  // namespace

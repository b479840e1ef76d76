// The face tracker step by step: rectangle operations, face-to-object
// linking and selection, association gates, track lifetime, identity votes,
// anti-spoofing counters and the face-unlock report.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "tracker_test_util.h"

namespace {

using namespace tracker_test;
using qelt::optiva::FaceInObjectScore;
using qelt::optiva::IntersectRect;
using qelt::optiva::LinkFacesToObjects;
using qelt::optiva::MaskAccessToken;
using qelt::optiva::RectIoU;
using qelt::optiva::TrackletIdCounter;
using qelt::optiva::VxFaceTracker;
using qelt::optiva::VxFaceTracklet;
using qelt::optiva::VxFaceTrackletMap;

// IntersectRect and RectIoU on hand-computed boxes. A partial overlap with (5,5,10,10) keeps x and
// y from 5 to 10, which gives a 5x5 box. Any result with no area, including boxes that only touch,
// comes back as the all-zero rectangle at the origin rather than a zero-width box at the shared
// edge.
TEST(TrackerRectTest, IntersectionAndIoU) {
    const cv::Rect2f a(0, 0, 10, 10);
    EXPECT_EQ(IntersectRect(a, cv::Rect2f(5, 5, 10, 10)), cv::Rect2f(5, 5, 5, 5));
    EXPECT_EQ(IntersectRect(a, cv::Rect2f(10, 0, 5, 5)), cv::Rect2f(0, 0, 0, 0));  // touching
    EXPECT_EQ(IntersectRect(a, cv::Rect2f(20, 20, 5, 5)), cv::Rect2f(0, 0, 0, 0));
    EXPECT_FLOAT_EQ(RectIoU(a, a), 1.0f);
    EXPECT_FLOAT_EQ(RectIoU(a, cv::Rect2f(0, 0, 10, 5)), 0.5f);
    // A shift of 5 leaves an overlap of 5x10 = 50 and a union of 100 + 100 - 50 = 150.
    EXPECT_FLOAT_EQ(RectIoU(a, cv::Rect2f(5, 0, 10, 10)), 50.0f / 150.0f);
    // A zero or negative width or height yields an IoU of exactly 0, so a degenerate box never
    // produces a division by zero.
    EXPECT_EQ(RectIoU(a, cv::Rect2f(0, 0, 0, 10)), 0.0f);
    EXPECT_EQ(RectIoU(cv::Rect2f(0, 0, 10, -1), a), 0.0f);
}

// The 20x20 face at (100,100) is scored against objects of differing size, position and class.
// "Face-heights" is the object's height divided by 20, so the 200-high person is 10 face-heights
// and the 40-high object is 2.
TEST(TrackerLinkTest, FaceInObjectScores) {
    const VxObject face = Face(cv::Rect2f(100, 100, 20, 20), {});
    struct Case {
        const char *what;
        VxObjectType type;
        cv::Rect2f box;
        float score;
    };
    // In the two "below the centre" rows, the object spans y from -80 to 120 with its centre at
    // 20, so the face at y=100 sits low. The person drops to 0 there while the vehicle keeps 0.7.
    // The partial rows start the object at x=110 or x=118, leaving 10 or 2 of the face's 20 pixels
    // inside.
    const std::vector<Case> cases = {
        {"face in the upper half, person 10 face-heights", VxObjectType::person, {60, 90, 100, 200}, 1.0f},
        {"person 4 face-heights", VxObjectType::person, {80, 95, 60, 80}, 1.0f},
        {"person 20 face-heights", VxObjectType::person, {0, 90, 300, 400}, 1.0f},
        {"face below the person's centre", VxObjectType::person, {60, -80, 100, 200}, 0.0f},
        {"face below a car's centre", VxObjectType::vehicle, {60, -80, 100, 200}, 0.7f},
        {"object only twice the face height", VxObjectType::person, {90, 95, 40, 40}, 0.8f},
        {"half the face inside", VxObjectType::person, {110, 90, 100, 200}, 0.25f + 0.3f + 0.2f},
        {"a tenth of the face inside", VxObjectType::person, {118, 90, 100, 200}, 0.0f},
        {"disjoint", VxObjectType::person, {300, 300, 100, 200}, 0.0f},
    };
    for (const auto &c : cases) {
        // The expected values are sums of float parts, so a tolerance is used instead of exact
        // equality.
        EXPECT_NEAR(FaceInObjectScore(Object(c.type, 1, c.box), face), c.score, 1e-5) << c.what;
    }
}

TEST(TrackerLinkTest, LinkingPicksTheBestObjectAndSkipsOverlapsAndMotion) {
    const cv::Rect2f faceBox(100, 100, 20, 20);
    // A fresh face is built on every call, so a link from an earlier case cannot leak into the
    // next one. Each result is read back as the pair (parentTrackerID, parentType), where (-1,
    // none) is the unlinked value.
    const auto link = [&](const std::vector<VxObject> &objects) {
        std::vector<VxObject> faces = {Face(faceBox, {})};
        LinkFacesToObjects(faces, objects);
        return std::make_pair(faces[0].parentTrackerID, faces[0].parentType);
    };
    const VxObject person = Object(VxObjectType::person, 7, PersonAround(faceBox));
    EXPECT_EQ(link({person}), std::make_pair(7, VxObjectType::person));
    // motion never links; an object scoring 0.3 or less never links
    EXPECT_EQ(link({Object(VxObjectType::motion, 8, PersonAround(faceBox))}), std::make_pair(-1, VxObjectType::none));
    EXPECT_EQ(link({Object(VxObjectType::person, 8, {300, 300, 50, 50})}), std::make_pair(-1, VxObjectType::none));
    // the better of two: a car holding the face lower scores 0.7, the person 1.0
    EXPECT_EQ(link({Object(VxObjectType::vehicle, 9, {60, -80, 100, 200}), person}),
              std::make_pair(7, VxObjectType::person));
    // equal scores keep the earlier object
    EXPECT_EQ(link({Object(VxObjectType::vehicle, 9, PersonAround(faceBox)), person}),
              std::make_pair(9, VxObjectType::vehicle));
    // two persons overlapping with IoU 0.2 are both left out
    const cv::Rect2f box = PersonAround(faceBox);
    cv::Rect2f other = box;
    // Shifting the box by two thirds of its width leaves an overlap of w/3 times h. The union is
    // 2wh - wh/3 = 5wh/3, so the IoU is (1/3)/(5/3) = 0.2.
    other.x += box.width * 2.0f / 3.0f;  // overlap 1/3 of the width: IoU 0.2
    // This guards the geometry before the link check depends on it.
    ASSERT_NEAR(RectIoU(box, other), 0.2f, 1e-5);
    EXPECT_EQ(link({person, Object(VxObjectType::person, 8, other)}), std::make_pair(-1, VxObjectType::none));
    // a face that finds nothing keeps what it came with
    std::vector<VxObject> faces = {Face(faceBox, {})};
    faces[0].parentTrackerID = 3;
    faces[0].parentType = VxObjectType::animal;
    // The only candidate is a motion object, which can never link, so the face's previous parent
    // id 3 and type animal must survive unchanged.
    LinkFacesToObjects(faces, {Object(VxObjectType::motion, 1, box)});
    EXPECT_EQ(faces[0].parentTrackerID, 3);
}

// Runs two frames with one face so that a confirmed track outputs it.
std::vector<VxObject> TwoFrames(VxFaceTracker &tracker, const VxObject &face, const std::vector<VxObject> &objects) {
    // Process replaces the contents of out on each call, so the caller sees only the second
    // frame's output. That is the first frame in which the track, matched again 100 ms after its
    // creation, is emitted.
    std::vector<VxObject> out;
    tracker.Process({face}, objects, 1920, 1080, 1000, out);
    tracker.Process({face}, objects, 1920, 1080, 1100, out);
    return out;
}

// Strict mode keeps a face only when it is linked to a person. Lenient mode keeps a face that is
// unlinked or linked to a person, but drops one inside a vehicle or animal. Two overlapping
// persons are excluded from linking, which leaves the face unlinked: strict mode drops it and
// lenient mode keeps it.
TEST(TrackerLinkTest, SelectionByModeAndLinkedClass) {
    TrackletIdCounter ids;
    const cv::Rect2f faceBox(100, 100, 40, 40);
    const VxObject person = Object(VxObjectType::person, 5, PersonAround(faceBox));
    const VxObject car = Object(VxObjectType::vehicle, 6, PersonAround(faceBox));
    const VxObject animal = Object(VxObjectType::animal, 7, PersonAround(faceBox));
    cv::Rect2f overlapping = PersonAround(faceBox);
    overlapping.x += 20.0f;
    struct Case {
        const char *what;
        bool strict;
        std::vector<VxObject> objects;
        std::size_t outputs;
    };
    const std::vector<Case> cases = {
        {"strict, in a person", true, {person}, 1},
        {"strict, no objects", true, {}, 0},
        {"strict, in a car", true, {car}, 0},
        {"lenient, in a car", false, {car}, 0},
        {"lenient, in an animal", false, {animal}, 0},
        {"lenient, no objects", false, {}, 1},
        {"strict, in two overlapping persons", true, {person, Object(VxObjectType::person, 8, overlapping)}, 0},
        {"lenient, in two overlapping persons", false, {person, Object(VxObjectType::person, 8, overlapping)}, 1},
    };
    for (const auto &c : cases) {
        // A new tracker is built for each case, but all of them share one id counter, so ids keep
        // rising across cases.
        VxFaceTracker tracker(ids);
        tracker.strictMode = c.strict;
        const std::vector<VxObject> out = TwoFrames(tracker, Face(faceBox, Axis(0)), c.objects);
        EXPECT_EQ(out.size(), c.outputs) << c.what;
        // The tracklet count equals the output count, which shows that a face rejected by
        // selection never creates a track at all.
        EXPECT_EQ(tracker.embedTracklets.size(), c.outputs) << c.what;
    }
}

// One tracklet with a pivot embedding, a face box and a last update time.
VxFaceTrackletMap OneTracklet(int32_t id, const cv::Rect2f &box, std::vector<float> pivotEmbed, uint64_t lastUpdateMs) {
    // The pivot is a copy of the face, so association compares detections against this embedding
    // and box. The map key and the face's trackerID are kept equal.
    VxFaceTracklet t;
    t.faceObject = Face(box, pivotEmbed);
    t.faceObject.trackerID = static_cast<uint32_t>(id);
    t.pivotObject = t.faceObject;
    t.lastUpdateMs = lastUpdateMs;
    VxFaceTrackletMap map;
    map[id] = t;
    return map;
}

struct Association {
    std::map<int32_t, VxObject> matched;
    std::vector<VxObject> unmatched;
};

Association Associate(const VxFaceTracker &tracker, const std::vector<VxObject> &faces, const VxFaceTrackletMap &map,
                      uint64_t nowMs, bool withEmbedding = true) {
    Association a;
    // The frame size is fixed at 1920x1080. With withEmbedding set to false, association must rely
    // on parent links instead of embeddings.
    tracker.AssociateFeaturesToTrackers(faces, 1920, 1080, nowMs, withEmbedding, map, a.matched, a.unmatched);
    return a;
}

TEST(TrackerAssociationTest, Gates) {
    VxFaceTracker tracker;
    const cv::Rect2f faceBox(100, 100, 40, 40);
    const cv::Rect2f far(1500, 800, 40, 40);
    const VxObject face = Face(faceBox, Axis(0));

    // With no tracks, every face comes back unmatched.
    EXPECT_EQ(Associate(tracker, {face}, {}, 0).unmatched.size(), 1u);

    // similarity 1.25, coverage 0.6 of the tracked box: the nearby gate
    const cv::Rect2f sixtyPercent(146, 100, 40, 40);  // the search box ends at x = 170
    auto a = Associate(tracker, {face}, OneTracklet(3, sixtyPercent, Towards(0, 1, 0.25f), 0), 100000);
    EXPECT_EQ(a.matched.count(3), 1u);
    // the same but further out (coverage below 0.5): no gate for 1.25
    a = Associate(tracker, {face}, OneTracklet(3, cv::Rect2f(155, 100, 40, 40), Towards(0, 1, 0.25f), 0), 100000);
    EXPECT_TRUE(a.matched.empty());

    // similarity 1.2, IoU 0.5: the recent-overlap gate holds for 2999 ms only
    const cv::Rect2f halfIoU(100, 100, 40, 20);
    // A 40x20 box inside the 40x40 face gives 800 / 1600 = 0.5.
    ASSERT_FLOAT_EQ(RectIoU(faceBox, halfIoU), 0.5f);
    // The track was updated at 10000, so 12999 is 2999 ms later and passes. At 13000, exactly 3000
    // ms later, the gate is closed and the face stays unmatched.
    a = Associate(tracker, {face}, OneTracklet(3, halfIoU, Towards(0, 1, 0.2f), 10000), 12999);
    EXPECT_EQ(a.matched.count(3), 1u);
    a = Associate(tracker, {face}, OneTracklet(3, halfIoU, Towards(0, 1, 0.2f), 10000), 13000);
    EXPECT_TRUE(a.matched.empty());
    EXPECT_EQ(a.unmatched.size(), 1u);

    // far away: only similarity 1.3 and more
    EXPECT_EQ(Associate(tracker, {face}, OneTracklet(3, far, Towards(0, 1, 0.31f), 0), 100000).matched.size(), 1u);
    EXPECT_TRUE(Associate(tracker, {face}, OneTracklet(3, far, Towards(0, 1, 0.29f), 0), 100000).matched.empty());

    // gated but below matchThreshold: assigned, not accepted
    tracker.matchThreshold = 1.5f;
    // The pair passes the far gate on similarity but falls below the raised matchThreshold, so it
    // is dropped from matched.
    EXPECT_TRUE(Associate(tracker, {face}, OneTracklet(3, far, Towards(0, 1, 0.4f), 0), 100000).matched.empty());
}

TEST(TrackerAssociationTest, MoreFacesThanTracks) {
    VxFaceTracker tracker;
    // The track is far from every face, so only embedding similarity can match.
    const auto map = OneTracklet(4, cv::Rect2f(1500, 800, 40, 40), Axis(0), 0);
    // two faces, 1.5 and 1.4: the first keeps the track
    auto a = Associate(tracker, {Face({100, 100, 40, 40}, Towards(0, 1, 0.5f)), Face({300, 100, 40, 40}, Towards(0, 1, 0.4f))},
                       map, 100000);
    ASSERT_EQ(a.matched.count(4), 1u);
    EXPECT_EQ(a.matched[4].box.x, 100.0f);
    ASSERT_EQ(a.unmatched.size(), 1u);
    EXPECT_EQ(a.unmatched[0].box.x, 300.0f);
    // three faces, one track: the most alike wins, the others stay unmatched in order
    a = Associate(tracker,
                  {Face({10, 10, 40, 40}, Towards(0, 1, 0.35f)), Face({100, 10, 40, 40}, Towards(0, 1, 0.5f)),
                   Face({200, 10, 40, 40}, Towards(0, 1, 0.4f))},
                  map, 100000);
    ASSERT_EQ(a.matched.size(), 1u);
    EXPECT_EQ(a.matched[4].box.x, 100.0f);
    ASSERT_EQ(a.unmatched.size(), 2u);
    EXPECT_EQ(a.unmatched[0].box.x, 10.0f);
    EXPECT_EQ(a.unmatched[1].box.x, 200.0f);
    // equal similarities: the first face keeps the track
    a = Associate(tracker, {Face({10, 10, 40, 40}, Towards(0, 1, 0.5f)), Face({100, 10, 40, 40}, Towards(0, 2, 0.5f))},
                  map, 100000);
    EXPECT_EQ(a.matched[4].box.x, 10.0f);
}

TEST(TrackerAssociationTest, FacesWithoutEmbeddingMatchOnlyThroughTheirPerson) {
    VxFaceTracker tracker;
    // Both identity records are cleared and the track is given a person parent with id 5. Without
    // embeddings, a detection can match only when its own parent id and type agree with these.
    auto map = OneTracklet(2, cv::Rect2f(100, 100, 40, 40), {}, 0);
    map[2].faceObject.identity.reset();
    map[2].pivotObject.identity.reset();
    map[2].faceObject.parentTrackerID = 5;
    map[2].faceObject.parentType = VxObjectType::person;
    const auto plainFace = [](int32_t parent, VxObjectType type) {
        VxObject f = Face({100, 100, 40, 40}, {}, 0.9f, false);
        f.parentTrackerID = parent;
        f.parentType = type;
        return f;
    };
    // Both warnings are expected: one for the detection with no embedding and one for the pivot
    // with no embedding.
    LogCapture log;
    EXPECT_EQ(Associate(tracker, {plainFace(5, VxObjectType::person)}, map, 1000, false).matched.size(), 1u);
    EXPECT_TRUE(Associate(tracker, {plainFace(6, VxObjectType::person)}, map, 1000, false).matched.empty());
    EXPECT_TRUE(Associate(tracker, {plainFace(5, VxObjectType::vehicle)}, map, 1000, false).matched.empty());
    EXPECT_NE(log.Text().find("Detection face embed is empty"), std::string::npos);
    EXPECT_NE(log.Text().find("Tracked pivot face embed is empty"), std::string::npos);
    // ids of 0 or below are no link
    map[2].faceObject.parentTrackerID = 0;
    EXPECT_TRUE(Associate(tracker, {plainFace(0, VxObjectType::person)}, map, 1000, false).matched.empty());
}

TEST(TrackerAssociationTest, NonFiniteSimilarityPassesNoGate) {
    VxFaceTracker tracker;
    const cv::Rect2f box(100, 100, 40, 40);
    // Two tracks sit on the same box, so only the non-finite similarity can keep the face from
    // matching.
    VxFaceTrackletMap map = OneTracklet(2, box, Axis(0), 1000);
    map[3] = OneTracklet(3, box, Axis(1), 1000)[3];
    // NaN and infinity are each placed in the first component of an otherwise valid embedding.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> embed = Axis(0);
        embed[0] = bad;
        // The capture is scoped to one loop pass, so each bad value must log exactly one warning,
        // even with two tracks present.
        LogCapture log;
        const auto a = Associate(tracker, {Face(box, embed)}, map, 1100);
        EXPECT_TRUE(a.matched.empty());
        EXPECT_EQ(a.unmatched.size(), 1u);
        EXPECT_EQ(log.Count("Non-finite embedding similarity"), 1u);
    }
}

TEST(TrackerAssociationTest, EmptyTrackedBoxIsSkippedWithAWarning) {
    VxFaceTracker tracker;
    LogCapture log;
    // A tracked box of width 0 is skipped with a warning, even though the embedding is identical
    // and the position fits.
    const auto a = Associate(tracker, {Face({100, 100, 40, 40}, Axis(0))}, OneTracklet(2, {100, 100, 0, 40}, Axis(0), 0), 10);
    EXPECT_TRUE(a.matched.empty());
    EXPECT_EQ(log.Count("warning|Tracked face box is empty"), 1u);
}

// A track is created on its first frame and emitted only from its second match onward. The pivot
// is replaced once, on the third match overall, which is frame index 1 of the loop.
TEST(TrackerLifetimeTest, OutputFromTheSecondMatchAndPivotOnTheThird) {
    TrackletIdCounter ids;
    VxFaceTracker tracker(ids);
    tracker.strictMode = false;
    LogCapture log;
    // The output starts with a placeholder entry. That it is gone afterwards shows Process clears
    // out even when it has nothing to emit.
    std::vector<VxObject> out = {Face({0, 0, 1, 1}, {})};
    const VxObject face = Face({100, 100, 40, 40}, Axis(0));
    tracker.Process({face}, {}, 1920, 1080, 1000, out);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(tracker.embedTracklets.size(), 1u);
    const int32_t id = tracker.embedTracklets.begin()->first;
    EXPECT_EQ(id, ids.Last());

    const std::vector<bool> pivotChanged = {false, true, false, false};
    for (std::size_t frame = 0; frame < pivotChanged.size(); ++frame) {
        tracker.Process({Face({100, 100, 40, 40}, Axis(0))}, {}, 1920, 1080, 1100 + 100 * frame, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].trackerID, static_cast<uint32_t>(id));
        EXPECT_FALSE(out[0].lost);
        EXPECT_EQ(out[0].pivotChanged, pivotChanged[frame]) << frame;
    }
    EXPECT_EQ(log.Count("Force pivot for tracker " + std::to_string(id) + " due to matched count 2"), 1u);
    // One creation plus four loop frames gives 5 matches.
    EXPECT_EQ(tracker.embedTracklets.at(id).matchedCount, 5u);
}

// A track seen once is dropped once more than 2000 ms have passed since its creation. A track
// matched twice lasts 200000 ms past its last match, and then another 200000 ms after being
// re-matched.
TEST(TrackerLifetimeTest, DropTimes) {
    TrackletIdCounter ids;
    VxFaceTracker tracker(ids);
    tracker.strictMode = false;
    std::vector<VxObject> out;
    const VxObject other = Face({1500, 800, 40, 40}, Axis(9));
    // seen once: kept while within the window, dropped at the first step after it
    tracker.Process({Face({100, 100, 40, 40}, Axis(0))}, {}, 1920, 1080, 1000, out);
    const int32_t once = ids.Last();
    // At 3000, 2000 ms after the first face at 1000, the track is still kept but marked lost. One
    // millisecond later it is removed.
    tracker.Process({other}, {}, 1920, 1080, 3000, out);
    EXPECT_EQ(tracker.embedTracklets.count(once), 1u);
    EXPECT_TRUE(tracker.embedTracklets.at(once).lost);
    tracker.Process({other}, {}, 1920, 1080, 3001, out);
    EXPECT_EQ(tracker.embedTracklets.count(once), 0u);
    // an empty frame touches neither map
    const auto before = tracker.embedTracklets.size();
    tracker.Process({}, {}, 1920, 1080, 3002, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(tracker.embedTracklets.size(), before);

    // confirmed: kept for 200000 ms after its last match, re-matched meanwhile
    const int32_t confirmed = ids.Last();  // the `other` track, matched at 3000 and 3001
    EXPECT_EQ(tracker.embedTracklets.at(confirmed).matchedCount, 2u);
    // 203001 is exactly 200000 ms after the match at 3001, so the track is still present.
    tracker.Process({}, {}, 1920, 1080, 3001 + 200000, out);
    EXPECT_EQ(tracker.embedTracklets.count(confirmed), 1u);
    // The face is far from the old box but has the same embedding, so it re-matches the confirmed
    // track at 203001.
    tracker.Process({Face({100, 900, 40, 40}, Axis(9))}, {}, 1920, 1080, 3001 + 200000, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].trackerID, static_cast<uint32_t>(confirmed));
    // 403002 is 200001 ms after that re-match, so every track is gone. The next face then gets a
    // new, higher id.
    tracker.Process({}, {}, 1920, 1080, 3001 + 400001, out);
    EXPECT_TRUE(tracker.embedTracklets.empty());
    tracker.Process({Face({100, 900, 40, 40}, Axis(9))}, {}, 1920, 1080, 3001 + 400001, out);
    EXPECT_GT(ids.Last(), confirmed);
}

TEST(TrackerLifetimeTest, RefreshRestartsTheTrack) {
    TrackletIdCounter ids;
    VxFaceTracker tracker(ids);
    tracker.strictMode = false;
    std::vector<VxObject> out;
    const auto face = [] {
        VxObject f = Face({100, 100, 40, 40}, Axis(0));
        f.identity->subject_id = 7;
        f.identity->subject_name = "ann";
        f.identity->match_similarity = 1.6f;
        return f;
    };
    uint64_t now = 1000;
    // The first of the three frames creates the track and the next two cast the votes. After the
    // loop, now is 1300.
    for (int i = 0; i < 3; ++i, now += 100) {
        tracker.Process({face()}, {}, 1920, 1080, now, out);
    }
    const int32_t id = ids.Last();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].identity->subject_id, 7);
    // Invalidating a track makes its next match a restart. There is no output, the match count is
    // back to 1, and the identity decision is cleared, but the track id is kept.
    tracker.InvalidateTracklet(id);
    tracker.Process({face()}, {}, 1920, 1080, now, out);
    EXPECT_TRUE(out.empty());
    const VxFaceTracklet &t = tracker.embedTracklets.at(id);
    EXPECT_EQ(t.matchedCount, 1u);
    EXPECT_EQ(t.finalSubjectId, -1);
    EXPECT_EQ(t.candidates.size(), 1u);  // the refreshing face's own vote
    // The second vote after the refresh restores subject 7 under the same id.
    tracker.Process({face()}, {}, 1920, 1080, now + 100, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].trackerID, static_cast<uint32_t>(id));
    EXPECT_EQ(out[0].identity->subject_id, 7);
}

TEST(TrackerLifetimeTest, IdsIncreaseAcrossTrackersAndMaps) {
    // Default-constructed trackers still produce strictly increasing ids, both across trackers and
    // across the embedding and plain maps.
    VxFaceTracker first;
    VxFaceTracker second;
    first.strictMode = second.strictMode = false;
    std::vector<VxObject> out;
    first.Process({Face({100, 100, 40, 40}, Axis(0))}, {}, 1920, 1080, 0, out);
    second.Process({Face({100, 100, 40, 40}, {}, 0.9f, false)}, {}, 1920, 1080, 0, out);
    first.Process({Face({100, 100, 40, 40}, {}, 0.9f, false)}, {}, 1920, 1080, 0, out);
    const int32_t a = first.embedTracklets.begin()->first;
    const int32_t b = second.plainTracklets.begin()->first;
    const int32_t c = first.plainTracklets.begin()->first;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST(TrackerIdentityTest, VotesNeedTwoHitsAndAnAverageOf135) {
    struct Case {
        std::vector<float> votes;
        int32_t subject;
        float confidence;
    };
    // A subject is chosen once it has two votes averaging at least 1.35. Pair one averages 1.375
    // and is chosen. Pair two averages 1.325 and is not. A single vote of 1.9 is too few. In the
    // last row, the average falls to 1.3 after the third vote, yet the choice and its confidence
    // of 1.4 stay.
    const std::vector<Case> cases = {
        {{1.30f, 1.45f}, 7, 1.375f},
        {{1.30f, 1.35f}, -1, 0.0f},
        {{1.9f}, -1, 0.0f},
        {{1.4f, 1.4f, 1.1f}, 7, 1.4f},  // a later weak vote keeps the earlier choice
    };
    for (const auto &c : cases) {
        VxFaceTracklet t;
        t.faceObject.trackerID = 1;
        t.pivotObject = Face({0, 0, 10, 10}, {});
        uint64_t now = 1000;
        for (const float vote : c.votes) {
            VxObject f = Face({0, 0, 10, 10}, {});
            f.identity->subject_id = 7;
            f.identity->subject_name = "ann";
            f.identity->match_similarity = vote;
            // Votes arrive 100 ms apart, starting at 1100.
            t.Update(now += 100, f, false);
        }
        EXPECT_EQ(t.finalSubjectId, c.subject);
        EXPECT_NEAR(t.finalConfidence, c.confidence, 1e-5);
        if (c.subject != -1) {
            EXPECT_EQ(t.pivotObject.identity->subject_name, "ann");
        }
    }
}

TEST(TrackerIdentityTest, HigherAverageReplacesAndOldVotesExpire) {
    VxFaceTracklet t;
    t.faceObject.trackerID = 1;
    const auto vote = [&](int32_t subject, float confidence, uint64_t now) {
        VxObject f = Face({0, 0, 10, 10}, {});
        f.identity->subject_id = subject;
        f.identity->subject_name = "s" + std::to_string(subject);
        f.identity->match_similarity = confidence;
        t.Update(now, f, false);
    };
    // Subject 3 averages 1.5 over two votes. Subject 4 then reaches 1.6 over two votes and
    // replaces it, because only a higher average takes over.
    vote(3, 1.5f, 1000);
    vote(3, 1.5f, 1100);
    EXPECT_EQ(t.finalSubjectId, 3);
    vote(4, 1.6f, 1200);
    vote(4, 1.6f, 1300);
    EXPECT_EQ(t.finalSubjectId, 4);
    // 30000 ms later subject 3's votes are gone; 4 stays chosen
    vote(4, 1.6f, 31201);
    EXPECT_EQ(t.candidates.count(3), 0u);
    EXPECT_EQ(t.finalSubjectName, "s4");
    // a face without a name casts no vote
    VxObject unnamed = Face({0, 0, 10, 10}, {});
    unnamed.identity->subject_id = 5;
    t.Update(31300, unnamed, false);
    EXPECT_EQ(t.candidates.count(5), 0u);
}

TEST(TrackerIdentityTest, OutputCarriesTheTrackDecisionNotTheFrameMatch) {
    TrackletIdCounter ids;
    VxFaceTracker tracker(ids);
    tracker.strictMode = false;
    std::vector<VxObject> out;
    const auto face = [](float confidence) {
        VxObject f = Face({100, 100, 40, 40}, Axis(0));
        f.identity->subject_id = 7;
        f.identity->subject_name = "ann";
        f.identity->match_similarity = confidence;
        return f;
    };
    // The creating frame casts no vote, so the second frame holds only one. The output then shows
    // the empty decision (-1, empty name, 0), not the frame's own match of 7 at 1.6.
    tracker.Process({face(1.6f)}, {}, 1920, 1080, 1000, out);  // creates: no vote
    tracker.Process({face(1.6f)}, {}, 1920, 1080, 1100, out);  // one vote
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].identity->subject_id, -1);
    EXPECT_EQ(out[0].identity->subject_name, "");
    EXPECT_EQ(out[0].identity->match_similarity, 0.0f);
    const VxObject third = face(1.6f);
    // On the third frame, two votes of 1.6 decide subject 7, and the output carries the track's
    // averaged confidence.
    tracker.Process({third}, {}, 1920, 1080, 1200, out);  // the third frame: two votes
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].identity->subject_id, 7);
    EXPECT_NEAR(out[0].identity->match_similarity, 1.6f, 1e-6);
    EXPECT_EQ(third.identity->subject_name, "ann");  // the caller's face shares the record
}

// Feeds scores one by one the way the tracker does (the previous face is the
// tracked one) and returns the final state.
int8_t FasState(VxFaceTracker &tracker, const std::vector<std::pair<float, uint64_t>> &samples,
                const std::string &token = "") {
    // The tracklet is built locally, so UpdateFasStatus is exercised without Process. After each
    // call the new face becomes faceObject, so the next sample sees it as the previously tracked
    // face.
    VxFaceTracklet t;
    t.faceObject = Face({0, 0, 10, 10}, {});
    t.faceObject.trackerID = 1;
    int8_t state = 0;
    for (const auto &sample : samples) {
        VxObject f = Face({0, 0, 10, 10}, {});
        f.identity->spoofnessFace = sample.first;
        f.identity->access_face_token = token;
        tracker.UpdateFasStatus(t, f, sample.second);
        // The state is 1 for bonafide, -1 for spoof and 0 for undecided, as the cases below show.
        state = f.identity->fas_status;
        t.faceObject = f;
    }
    return state;
}

// The samples are evenly spaced in time, starting at 1000.
std::vector<std::pair<float, uint64_t>> Scores(const std::vector<float> &scores, uint64_t stepMs = 100) {
    std::vector<std::pair<float, uint64_t>> samples;
    uint64_t now = 1000;
    for (const float s : scores) {
        samples.emplace_back(s, now);
        now += stepMs;
    }
    return samples;
}

TEST(TrackerFasTest, Counters) {
    struct Case {
        const char *what;
        int32_t minCount, maxCount;
        std::vector<std::pair<float, uint64_t>> samples;
        int8_t state;
        std::string token;
    };
    const float bona = 0.1f, spoof = 0.9f;
    // When minCount equals maxCount, each sample sets the state on its own. A gap of 2000 ms still
    // counts as one run, while 2001 ms starts afresh. A spoof that follows a bonafide run resets
    // the state to 0 only when the face carries an access token; without one it is just another
    // hit. A score of -1 changes nothing.
    const std::vector<Case> cases = {
        {"five bonafide", 5, 100, Scores({bona, bona, bona, bona, bona}), 1, ""},
        {"four bonafide, one spoof", 5, 100, Scores({bona, bona, bona, bona, spoof}), -1, ""},
        {"five bonafide, one spoof", 5, 100, Scores({bona, bona, bona, bona, bona, spoof}), 1, ""},
        {"fewer than the minimum", 5, 100, Scores({bona, bona, bona, bona}), 0, ""},
        {"exactly the threshold is bonafide", 1, 1, Scores({0.5f}), 1, ""},
        {"level 0: each sample decides", 1, 1, Scores({bona, spoof}), -1, ""},
        {"level 0: and back", 1, 1, Scores({bona, spoof, bona}), 1, ""},
        {"2000 ms apart count together", 2, 100, {{bona, 1000}, {bona, 3000}}, 1, ""},
        {"2001 ms apart start afresh", 2, 100, {{bona, 1000}, {bona, 3001}}, 0, ""},
        {"a spoof under a bonafide track with a token resets", 2, 100, Scores({bona, bona, spoof}), 0, "tok"},
        {"without a token it is one more hit", 2, 100, Scores({bona, bona, spoof}), -1, ""},
        {"no score, no state", 1, 1, Scores({-1.0f}), 0, ""},
    };
    for (const auto &c : cases) {
        VxFaceTracker tracker;
        // Each case gets a fresh tracker, so its counter limits apply only to that case.
        tracker.fasMinCount = c.minCount;
        tracker.fasMaxCount = c.maxCount;
        EXPECT_EQ(FasState(tracker, c.samples, c.token), c.state) << c.what;
    }
}

TEST(TrackerFasTest, CountersStayWithinTheCap) {
    VxFaceTracker tracker;
    tracker.fasMinCount = 3;
    tracker.fasMaxCount = 4;
    VxFaceTracklet t;
    t.faceObject = Face({0, 0, 10, 10}, {});
    uint64_t now = 1000;
    // With a cap of 4, five bonafide scores leave bonafideHits at 4. Each spoof then takes a slot
    // from the bonafide count, giving 3/1 and then 2/2, so the sum never exceeds the cap.
    for (const float s : {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f}) {
        VxObject f = Face({0, 0, 10, 10}, {});
        f.identity->spoofnessFace = s;
        tracker.UpdateFasStatus(t, f, now += 100);
        EXPECT_LE(t.spoofHits + t.bonafideHits, 4);
    }
    EXPECT_EQ(t.bonafideHits, 2);
    EXPECT_EQ(t.spoofHits, 2);
}

TEST(TrackerUnlockTest, SuccessReportedOnceWithTheTokenMasked) {
    TrackletIdCounter ids;
    VxFaceTracker tracker(ids);
    tracker.strictMode = false;
    // With a minimum and maximum of 1, every frame settles the anti-spoofing state at once, so
    // unlock is held back only by track confirmation and identity.
    tracker.fasMinCount = 1;
    tracker.fasMaxCount = 1;
    const std::string token = "tok-8c1f2d9e5a7b";
    std::vector<VxObject> faces;
    for (int i = 0; i < 4; ++i) {
        VxObject f = Face({100, 100, 40, 40}, Axis(0));
        f.identity->spoofnessFace = 0.1f;
        f.identity->access_face_token = token;
        f.identity->access_similarity = 1.8f;
        faces.push_back(f);
    }
    LogCapture log;
    std::vector<VxObject> out;
    // Frames are 100 ms apart. Success may be reported only once over all four frames.
    for (int i = 0; i < 4; ++i) {
        tracker.Process({faces[i]}, {}, 1920, 1080, 1000 + 100 * i, out);
    }
    // The expected log line fixes the latency at 100 ms, prints the similarity to three decimals,
    // and keeps only the token's last four characters.
    const std::string expected = "SYSTEM|info|[FaceUnlock] SUCCESS | Latency: 100ms | ID: " + std::to_string(ids.Last()) +
                                 " | Similarity: 1.800 | Token: ****5a7b";
    EXPECT_EQ(log.Count(expected), 1u) << log.Text();
    EXPECT_EQ(log.Count("[FaceUnlock] SUCCESS"), 1u);
    // The full token must appear nowhere in the log, while the output record keeps it whole.
    // unlockReported is what stops a second report.
    EXPECT_EQ(log.Text().find(token), std::string::npos);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].identity->access_face_token, token);  // the record keeps it whole
    EXPECT_TRUE(tracker.embedTracklets.at(ids.Last()).unlockReported);
}

TEST(TrackerUnlockTest, MaskAccessToken) {
    // Tokens of eight or more characters keep their last four after the stars. Anything shorter is
    // fully hidden as four stars.
    EXPECT_EQ(MaskAccessToken("abcdefgh1234"), "****1234");
    EXPECT_EQ(MaskAccessToken("abcdefgh"), "****efgh");
    EXPECT_EQ(MaskAccessToken("abcdefg"), "****");
    EXPECT_EQ(MaskAccessToken(""), "****");
}

}  // namespace

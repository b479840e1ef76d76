// Synthetic video sequences with known ground truth run through the face
// tracker: people walking on known paths inside their person boxes, each with
// an embedding of their own plus per-frame noise. Every person must keep one
// track (no id switches) through crossings and gaps; faces that may not be
// tracked (seen once, inside overlapping persons, inside a car) never appear.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "tracker_test_util.h"

namespace {

using namespace tracker_test;
using qelt::optiva::ObjectIDs;
using qelt::optiva::RectIoU;
using qelt::optiva::TrackletIdCounter;
using qelt::optiva::VxFaceTracker;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr uint64_t kFrameMs = 100;
constexpr float kFaceSide = 40.0f;

struct Walker {
    uint32_t personId;   // tracker id of the person box
    cv::Point2f start;   // face's top-left corner at frame 0
    cv::Point2f step;    // pixels per frame
    int firstFrame;
    int lastFrame;
    std::set<int> absent;  // frames inside [first, last] without the person
    bool withRecord = true;
    // From this frame on the person detector knows the person by another id
    // (it lost them too), so only the face itself can carry the track.
    int renumberedFrom = -1;

    uint32_t PersonIdAt(int frame) const {
        return renumberedFrom >= 0 && frame >= renumberedFrom ? personId + 10 : personId;
    }
    bool VisibleAt(int frame) const { return frame >= firstFrame && frame <= lastFrame && absent.count(frame) == 0; }
    cv::Rect2f FaceAt(int frame) const {
        return cv::Rect2f(start.x + step.x * static_cast<float>(frame), start.y + step.y * static_cast<float>(frame),
                          kFaceSide, kFaceSide);
    }
};

std::set<int> Range(int first, int last) {
    std::set<int> frames;
    for (int f = first; f <= last; ++f) {
        frames.insert(f);
    }
    return frames;
}

// One frame as the recognizer would hand it over: faces with fresh records
// (noisy embeddings) and the person boxes, plus whatever extra objects.
struct Frame {
    std::vector<VxObject> faces;
    std::vector<VxObject> objects;
    std::map<const ObjectIDs *, std::size_t> walkerOfRecord;  // ground truth
    std::map<std::pair<float, float>, std::size_t> walkerOfBox;  // for faces without records
};

class Scene {
public:
    explicit Scene(std::vector<Walker> walkers, uint32_t seed = 5) : walkers(std::move(walkers)), rng(seed) {
        for (std::size_t i = 0; i < this->walkers.size(); ++i) {
            identities.push_back(RandomUnit(rng));
        }
    }

    Frame Make(int frame) {
        Frame f;
        for (std::size_t i = 0; i < walkers.size(); ++i) {
            const Walker &w = walkers[i];
            if (!w.VisibleAt(frame)) {
                continue;
            }
            const cv::Rect2f box = w.FaceAt(frame);
            VxObject face = Face(box, Noisy(identities[i], 0.02f, rng), 0.9f, w.withRecord);
            if (face.identity) {
                f.walkerOfRecord[face.identity.get()] = i;
            }
            f.walkerOfBox[{box.x, box.y}] = i;
            f.faces.push_back(face);
            f.objects.push_back(Object(VxObjectType::person, w.PersonIdAt(frame), PersonAround(box)));
        }
        return f;
    }

    // The walker an output face belongs to.
    static std::size_t WalkerOf(const Frame &f, const VxObject &out) {
        if (out.identity) {
            return f.walkerOfRecord.at(out.identity.get());
        }
        return f.walkerOfBox.at({out.box.x, out.box.y});
    }

    const Walker &operator[](std::size_t i) const { return walkers[i]; }
    std::size_t size() const { return walkers.size(); }

private:
    std::vector<Walker> walkers;
    std::mt19937 rng;
    std::vector<std::vector<float>> identities;
};

// What the tracker put out for each walker, frame by frame.
struct Record {
    std::map<std::size_t, std::map<int, VxObject>> outputs;  // walker -> frame -> output face
    std::size_t strangers = 0;                               // outputs of no walker
};

// Runs frames [0, frames) through the tracker; `extra` adds objects and
// faces of a frame that belong to no walker.
Record RunSequence(VxFaceTracker &tracker, Scene &scene, int frames,
           const std::function<void(int, Frame &)> &extra = [](int, Frame &) {}) {
    Record record;
    std::vector<VxObject> out;
    for (int frame = 0; frame < frames; ++frame) {
        Frame f = scene.Make(frame);
        extra(frame, f);
        tracker.Process(f.faces, f.objects, kWidth, kHeight, 10000 + kFrameMs * static_cast<uint64_t>(frame), out);
        std::set<uint32_t> ids;
        for (const VxObject &o : out) {
            EXPECT_TRUE(ids.insert(o.trackerID).second) << "frame " << frame;
            const bool known = o.identity ? f.walkerOfRecord.count(o.identity.get()) != 0
                                          : f.walkerOfBox.count({o.box.x, o.box.y}) != 0;
            if (!known) {
                ++record.strangers;
                continue;
            }
            record.outputs[Scene::WalkerOf(f, o)][frame] = o;
        }
    }
    return record;
}

// Each walker has one tracker id over the whole run, and no two share one.
void ExpectNoIdSwitches(const Record &record) {
    std::set<uint32_t> seen;
    for (const auto &walker : record.outputs) {
        std::set<uint32_t> ids;
        for (const auto &frame : walker.second) {
            ids.insert(frame.second.trackerID);
        }
        EXPECT_EQ(ids.size(), 1u) << "walker " << walker.first << " switched ids";
        for (const uint32_t id : ids) {
            EXPECT_TRUE(seen.insert(id).second) << "walker " << walker.first << " shares id " << id;
        }
    }
}

TEST(TrackerSequenceTest, WalkersKeepTheirTracksThroughCrossingsAndGaps) {
    Scene scene({
        // 0 and 1 walk towards each other: their person boxes overlap around frame 60
        // and come out of it under new person ids
        {101, {200, 300}, {10, 0}, 0, 119, {}, true, 60},
        {102, {1400, 310}, {-10, 0}, 0, 119, {}, true, 60},
        // 2: gaps of 1200 ms (shorter than every window) and 4000 ms (longer than all)
        {103, {300, 650}, {2, 0}, 0, 119, [] {
             std::set<int> gaps = Range(40, 51);
             const std::set<int> longer = Range(70, 109);
             gaps.insert(longer.begin(), longer.end());
             return gaps;
         }(), true, 110},
        // 3 stands still
        {104, {1600, 650}, {0, 0}, 0, 119, {}},
        // 4 is seen in one frame only
        {105, {1000, 620}, {0, 0}, 50, 50, {}},
        // 5 and 6 stand close together: overlapping persons, faces never linked
        {106, {1600, 60}, {0, 0}, 90, 99, {}},
        {107, {1630, 60}, {0, 0}, 90, 99, {}},
    });
    // A face inside a car, every frame.
    std::mt19937 rng(3);
    const std::vector<float> driver = RandomUnit(rng);
    const auto car = [&](int, Frame &f) {
        f.faces.push_back(Face({700, 870, 40, 40}, Noisy(driver, 0.02f, rng)));
        f.objects.push_back(Object(VxObjectType::vehicle, 300, {600, 850, 400, 200}));
    };

    TrackletIdCounter ids;
    VxFaceTracker tracker(ids);
    const Record record = RunSequence(tracker, scene, 120, car);
    ExpectNoIdSwitches(record);
    EXPECT_EQ(record.strangers, 0u);  // the car's face never comes out
    for (const std::size_t never : {4u, 5u, 6u}) {
        EXPECT_EQ(record.outputs.count(never), 0u) << "walker " << never;
    }

    // Output from the second frame on whenever the person stands clear of others.
    const auto apart = [&](std::size_t a, std::size_t b, int frame) {
        return !scene[b].VisibleAt(frame) ||
               RectIoU(PersonAround(scene[a].FaceAt(frame)), PersonAround(scene[b].FaceAt(frame))) == 0.0f;
    };
    for (std::size_t w = 0; w < 4; ++w) {
        const auto &frames = record.outputs.at(w);
        EXPECT_EQ(frames.begin()->first, 1) << "walker " << w;
        for (int frame = 1; frame < 120; ++frame) {
            if (!scene[w].VisibleAt(frame)) {
                EXPECT_EQ(frames.count(frame), 0u) << "walker " << w << " frame " << frame;
                continue;
            }
            const bool clear = apart(w, w == 0 ? 1 : 0, frame) && apart(w, w == 1 ? 2 : 1, frame);
            if (clear) {
                EXPECT_EQ(frames.count(frame), 1u) << "walker " << w << " frame " << frame;
            }
        }
    }
    // While their person boxes overlap, walkers 0 and 1 are not output.
    ASSERT_GT(RectIoU(PersonAround(scene[0].FaceAt(60)), PersonAround(scene[1].FaceAt(60))), 0.1f);
    EXPECT_EQ(record.outputs.at(0).count(60), 0u);
    EXPECT_EQ(record.outputs.at(1).count(60), 0u);
    // Back after either gap: output in the first frame back.
    EXPECT_EQ(record.outputs.at(2).count(52), 1u);
    EXPECT_EQ(record.outputs.at(2).count(110), 1u);

    // The still face: flagged once it has not moved for longer than the window.
    const auto &still = record.outputs.at(3);
    EXPECT_FALSE(still.at(21).stationary);  // still since frame 1: 2000 ms at frame 21
    EXPECT_TRUE(still.at(22).stationary);
    EXPECT_TRUE(still.at(119).stationary);
    for (const auto &frame : record.outputs.at(0)) {
        EXPECT_FALSE(frame.second.stationary);
    }

    // Once-seen tracks were dropped; tracks of the walkers, the pair and the
    // driver stay (they were matched at least twice, or not yet timed out).
    for (const auto &entry : tracker.embedTracklets) {
        EXPECT_GE(entry.second.matchedCount, 2u) << "tracklet " << entry.first;
    }
}

TEST(TrackerSequenceTest, IdentityVotesReachTheOutputFromTheThirdFrame) {
    Scene scene({{101, {200, 300}, {5, 0}, 0, 9, {}}});
    TrackletIdCounter ids;
    VxFaceTracker tracker(ids);
    const auto named = [](int, Frame &f) {
        for (VxObject &face : f.faces) {
            face.identity->subject_id = 12;
            face.identity->subject_name = "walker";
            face.identity->match_similarity = 1.7f;
        }
    };
    const Record record = RunSequence(tracker, scene, 10, named);
    const auto &frames = record.outputs.at(0);
    EXPECT_EQ(frames.at(1).identity->subject_id, -1);
    for (int frame = 2; frame < 10; ++frame) {
        EXPECT_EQ(frames.at(frame).identity->subject_id, 12) << frame;
        EXPECT_EQ(frames.at(frame).identity->subject_name, "walker");
    }
}

TEST(TrackerSequenceTest, FacesWithoutRecordsFollowTheirPersons) {
    Scene scene({
        {201, {200, 300}, {15, 0}, 0, 39, {}, false},
        {202, {1400, 300}, {-10, 5}, 0, 39, Range(15, 19), false},
    });
    // A face without a record and without a person matches nothing: each
    // frame starts a track that is never confirmed.
    const auto loner = [](int, Frame &f) { f.faces.push_back(Face({900, 900, 40, 40}, {}, 0.9f, false)); };
    TrackletIdCounter ids;
    VxFaceTracker tracker(ids);
    tracker.strictMode = false;
    const Record record = RunSequence(tracker, scene, 40, loner);
    ExpectNoIdSwitches(record);
    EXPECT_EQ(record.strangers, 0u);
    EXPECT_EQ(record.outputs.at(0).size(), 39u);
    EXPECT_EQ(record.outputs.at(1).size(), 39u - 5u);
    EXPECT_TRUE(tracker.embedTracklets.empty());
    // the loner's once-seen tracks do not pile up: at most a window's worth
    EXPECT_LE(tracker.plainTracklets.size(), 2u + 21u);
}

TEST(TrackerSequenceTest, OutputListsEmbeddedTracksFirstInIdOrder) {
    Scene scene({
        {201, {200, 300}, {0, 0}, 0, 5, {}, false},
        {202, {800, 300}, {0, 0}, 0, 5, {}, true},
        {203, {1400, 300}, {0, 0}, 0, 5, {}, true},
    });
    TrackletIdCounter ids;
    VxFaceTracker tracker(ids);
    std::vector<VxObject> out;
    for (int frame = 0; frame < 3; ++frame) {
        Frame f = scene.Make(frame);
        tracker.Process(f.faces, f.objects, kWidth, kHeight, 1000 + 100 * static_cast<uint64_t>(frame), out);
    }
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].identity && out[1].identity);
    EXPECT_LT(out[0].trackerID, out[1].trackerID);
    EXPECT_FALSE(out[2].identity);
    EXPECT_EQ(out[2].parentTrackerID, 201);
}

}  // namespace

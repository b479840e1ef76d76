// Face tracks of one video stream: the tracker's state, its tracklets and the
// process-wide source of tracklet ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "qelt/optiva/access_token.h"
#include "qelt/optiva/vx_records.h"

namespace qelt {
namespace optiva {

// Hands out tracklet ids: 1, 2, ... across every tracker of the process.
class TrackletIdCounter {
public:
    int32_t Next() noexcept { return value.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The last id handed out; 0 before the first.
    int32_t Last() const noexcept { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> value{0};
};

// The one counter shared by every tracker and by single-image inference.
TrackletIdCounter &ProcessTrackletIds();
inline int32_t NextTrackletId() { return ProcessTrackletIds().Next(); }

// Rectangles are x, y, width, height in frame pixels. The intersection, all
// zeros when the two do not overlap.
cv::Rect2f IntersectRect(const cv::Rect2f &a, const cv::Rect2f &b);
// Intersection over union; 0 when either rectangle is empty.
float RectIoU(const cv::Rect2f &a, const cv::Rect2f &b);
// How well `object` holds `face` as a head, 0 to 1: containment, the object's
// centre below the face's, and the face-to-object height ratio.
float FaceInObjectScore(const VxObject &object, const VxObject &face);
// Links each face to the best holding object of the frame (persons that
// overlap another person excluded, motion never), by its tracker id and class.
void LinkFacesToObjects(std::vector<VxObject> &faces, const std::vector<VxObject> &objects);

// One identity vote of a track.
struct IdentityCandidate {
    std::string name;
    int32_t subjectId = -1;
    float confidenceSum = 0.0f;
    uint32_t hitCount = 0;
    uint64_t lastSeenMs = 0;
};

// One anti-spoofing sample of a track.
struct FasSample {
    float score = 0.0f;
    uint64_t timeMs = 0;
    cv::Rect2f box;
};

struct VxFaceTracklet {
    bool lost = false;
    bool refresh = false;  // forget votes and samples and take a new pivot at the next match
    bool unlockReported = false;
    uint64_t firstSeenMs = 0;
    uint64_t lastUpdateMs = 0;
    uint64_t stillSinceMs = 0;
    VxObject faceObject;   // the latest matched face
    VxObject pivotObject;  // the reference face
    std::deque<FasSample> fasHistory;
    uint64_t lastFasMs = 0;
    int32_t spoofHits = 0;
    int32_t bonafideHits = 0;
    float pivotPoseDiff = 0.0f;
    float pivotConfidence = 0.0f;
    float maxConfidence = 0.0f;
    uint32_t matchedCount = 1;
    std::map<int32_t, IdentityCandidate> candidates;
    int32_t finalSubjectId = -1;
    std::string finalSubjectName;
    float finalConfidence = 0.0f;

    // Takes a matched face: counts it, keeps it as the latest face and, with
    // takePivot, as the reference face; then lets it vote for its subject.
    void Update(uint64_t nowMs, const VxObject &face, bool takePivot);
    void UpdateIdentityCandidate(int32_t subjectId, const std::string &name, uint64_t nowMs, float confidence);
    // Adopts the candidate with the highest average among those with enough
    // votes and a high enough average; otherwise keeps the previous choice.
    void AssignFinalIdentity(uint32_t minHits, float minAverage);

    int32_t Id() const { return static_cast<int32_t>(faceObject.trackerID); }
};

using VxFaceTrackletMap = std::map<int32_t, VxFaceTracklet>;

void LogDroppedTracklet(int32_t id);

class VxFaceTracker {
public:
    VxFaceTracker() = default;
    // A tracker drawing its ids from `ids` instead of the process-wide counter.
    explicit VxFaceTracker(TrackletIdCounter &ids) : trackletIds(&ids) {}

    // One frame: links the faces to the frame's objects, keeps the ones the
    // mode allows, matches them to the tracks and puts one face per confirmed,
    // visible track into `out` (replacing its content). Always 0.
    int Process(const std::vector<VxObject> &faces, const std::vector<VxObject> &objects, int width, int height,
                uint64_t nowMs, std::vector<VxObject> &out);
    // Scores every face against every track of `tracklets`, assigns one to one
    // and accepts the pairs that reach matchThreshold; the rest go to `unmatched`.
    void AssociateFeaturesToTrackers(const std::vector<VxObject> &faces, int width, int height, uint64_t nowMs,
                                     bool withEmbedding, const VxFaceTrackletMap &tracklets,
                                     std::map<int32_t, VxObject> &matched, std::vector<VxObject> &unmatched) const;
    // Updates matched tracks, marks the others lost, drops stale once-seen
    // tracks, creates tracks for `unmatched` and appends the output faces.
    void ProcessTracklets(std::map<int32_t, VxObject> matched, std::vector<VxObject> unmatched,
                          VxFaceTrackletMap &tracklets, uint64_t nowMs, std::vector<VxObject> &out);
    template <typename Predicate>
    void CleanUpLostTracklets(VxFaceTrackletMap &tracklets, uint64_t nowMs, Predicate predicate);
    // Counts the face's anti-spoofing score for the track and writes the
    // track's state into the face's record.
    void UpdateFasStatus(VxFaceTracklet &tracklet, VxObject &face, uint64_t nowMs);

    // The tracklet with that id (faces with an instance record first), or null.
    VxFaceTracklet *FindTracklet(int32_t id);
    // Asks every tracklet to start afresh at its next match.
    void InvalidateAllTracklets();
    void InvalidateTracklet(int32_t id);
    // Forgets the face-unlock token of every tracked face.
    void ClearTrackletTokens();

    float maxPitch = 45.0f;
    float maxRoll = 45.0f;
    float maxYaw = 50.0f;
    float matchThreshold = 1.19f;
    float fasThreshold = 0.5f;
    uint32_t trackWindowMs = 2000;
    bool strictMode = true;
    std::map<int32_t, VxFaceTracklet> embedTracklets;  // faces with an instance record
    std::map<int32_t, VxFaceTracklet> plainTracklets;  // faces without one
    int32_t fasMaxCount = 100;
    int32_t fasMinCount = 5;

private:
    bool IsInvalidPose(const VxObject &face) const;
    void ReportOutput(VxFaceTracklet &tracklet, VxObject &face, uint64_t nowMs) const;

    TrackletIdCounter *trackletIds = &ProcessTrackletIds();
};

template <typename Predicate>
void VxFaceTracker::CleanUpLostTracklets(VxFaceTrackletMap &tracklets, uint64_t nowMs, Predicate predicate) {
    (void)nowMs;  // the predicate carries the time it needs
    for (auto it = tracklets.begin(); it != tracklets.end();) {
        if (predicate(static_cast<const VxFaceTracklet &>(it->second))) {
            LogDroppedTracklet(it->first);
            it = tracklets.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace optiva
}  // namespace qelt

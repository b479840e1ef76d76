// Face tracks of one video stream: the tracker's state, its tracklets and the
// process-wide source of tracklet ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <opencv2/core.hpp>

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
};

class VxFaceTracker {
public:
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
};

}  // namespace optiva
}  // namespace qelt

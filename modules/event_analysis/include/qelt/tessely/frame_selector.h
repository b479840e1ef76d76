// Chooses the key-moment frames of one detection event.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "qelt/tessely/event_payload.h"
#include "qelt/tessely/frame_stats.h"

namespace qelt {
namespace tessely {

// Serves one event: construct, call ChooseKeyMomentFrames once, destroy.
class FrameSelector {
public:
    explicit FrameSelector(unsigned long targetCount);

    // Picks up to targetCount frames, one at a time; each pick prefers, in
    // order, more moving objects in zones or on lines, more classes among
    // them, more matched attributes, more objects overall and a higher
    // confidence sum. Objects of a chosen frame stop counting afterwards.
    // Always true; out.keyMeta holds the chosen times ascending.
    bool ChooseKeyMomentFrames(const EventPayloadData &payload, EventKeyMoments &out);

private:
    void LoadFrames(const EventPayloadData &payload);
    // Timestamp of the chosen frame, or 0 when none can be chosen.
    uint64_t PickCurrentBestFrame();
    void MarkFrameChosen(const FrameStats &frame);

    void FilterFramesByInterestObjCount();
    void FilterFramesByInterestTypeCount();
    void FilterFramesByInterestAttrCount();
    void FilterFramesByNonInterestObjCount();
    void FilterFramesByConfSum();
    void FilterFrames(const std::function<uint64_t(const FrameStats &)> &score);
    void FilterFrames(const std::function<float(const FrameStats &)> &score);
    template <typename Score>
    void FilterFramesBy(const std::function<Score(const FrameStats &)> &score);

    uint64_t targetCount;
    std::set<uint32_t> excludedTrackerIds;
    std::set<uint64_t> chosenTimestamps;
    std::vector<FrameStats> allFrames;
    // Frames still in the running during the current pick, as positions in allFrames.
    std::vector<std::size_t> candidates;
};

}  // namespace tessely
}  // namespace qelt

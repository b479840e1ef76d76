/*
 * Chooses key-moment frames by repeated elimination. LoadFrames turns every payload frame into
 * FrameStats and makes all of them candidates. Each PickCurrentBestFrame runs up to five stages,
 * each keeping only the candidates with the highest score, and stops early when one is left.
 * MarkFrameChosen then excludes the winner's tracker ids and timestamp and makes every frame a
 * candidate again, so later picks score frames only by objects not yet shown. A stage whose best
 * score is zero empties the candidates and ends the choice.
 */
#include "qelt/tessely/frame_selector.h"

#include <algorithm>

#include "qelt/common/logging.h"

namespace qelt {
namespace tessely {

namespace {
// Moving objects in zones or on lines are what an event is about.
constexpr bool kInZone = true;
// Passed as the isStationary filter, so false selects objects that are not stationary.
constexpr bool kMoving = false;
}  // namespace

FrameSelector::FrameSelector(unsigned long targetCount) : targetCount(targetCount) {
    InitLoggers(kCvLogger, "cv_log_rotate", "");
}

bool FrameSelector::ChooseKeyMomentFrames(const EventPayloadData &payload, EventKeyMoments &out) {
    // Tracker exclusions start empty on each call; chosenTimestamps is not reset here.
    excludedTrackerIds.clear();
    LoadFrames(payload);
    VX_LOG_DEBUG("Incoming event: {}, frame number: {}", payload.eventId, payload.frames.size());

    std::vector<uint64_t> picked;
    // No more picks than frames: with targetCount 5 and 3 frames, at most 3 picks run.
    uint64_t remaining = std::min<uint64_t>(targetCount, payload.frames.size());
    while (remaining > 0) {
        const uint64_t t = PickCurrentBestFrame();
        // PickCurrentBestFrame returns 0 when a stage left no candidate; the result then has fewer
        // times than asked.
        if (t == 0) {
            VX_LOG_WARN("No suitable frame can be picked anymore.");
            break;
        }
        VX_LOG_DEBUG("Chosen Frame: {}", t);
        picked.push_back(t);
        --remaining;
    }
    VX_LOG_INFO("Event {}: Target to pick {} frames. Picked {} frames at the end", payload.eventId, targetCount,
                picked.size());

    // Picks arrive in order of preference; sorting makes keyMeta ascend in time.
    std::sort(picked.begin(), picked.end());
    out.startTime = payload.eventStart;
    out.endTime = payload.eventEnd;
    out.keyMeta = std::move(picked);
    return true;
}

void FrameSelector::LoadFrames(const EventPayloadData &payload) {
    allFrames.clear();
    allFrames.reserve(payload.frames.size());
    for (const auto &frame : payload.frames) {
        allFrames.emplace_back(frame, payload.objAttrs);
    }
    candidates.resize(allFrames.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        candidates[i] = i;
    }
}

uint64_t FrameSelector::PickCurrentBestFrame() {
    using Stage = void (FrameSelector::*)();
    // Array order is the priority: a later stage only breaks ties the earlier ones left.
    static constexpr Stage kStages[] = {
        &FrameSelector::FilterFramesByInterestObjCount, &FrameSelector::FilterFramesByInterestTypeCount,
        &FrameSelector::FilterFramesByInterestAttrCount, &FrameSelector::FilterFramesByNonInterestObjCount,
        &FrameSelector::FilterFramesByConfSum};
    for (std::size_t k = 0; k < std::size(kStages); ++k) {
        (this->*kStages[k])();
        VX_LOG_DEBUG("stage {} finished", k + 1);
        if (candidates.empty()) {
            return 0;
        }
        // A single survivor needs no further stage, which also keeps a later zero-scoring stage
        // from discarding it.
        if (candidates.size() == 1) {
            break;
        }
    }
    // With ties left, front is the tied frame the last stage saw last. Each stage reverses the
    // list, so which one that is depends on how many stages ran.
    const FrameStats &chosen = allFrames[candidates.front()];
    MarkFrameChosen(chosen);
    return chosen.timestamp;
}

void FrameSelector::MarkFrameChosen(const FrameStats &frame) {
    // Takes every not yet excluded tracker id in the frame, of any type, zone or motion state.
    const auto ids = frame.GetTrackerIDs(std::nullopt, std::nullopt, std::nullopt, excludedTrackerIds);
    excludedTrackerIds.insert(ids.begin(), ids.end());
    chosenTimestamps.insert(frame.timestamp);
    // Every frame is a candidate again; frames already chosen are skipped by timestamp inside each
    // stage.
    candidates.resize(allFrames.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        candidates[i] = i;
    }
}

void FrameSelector::FilterFramesByInterestObjCount() {
    FilterFrames(std::function<uint64_t(const FrameStats &)>([this](const FrameStats &f) {
        return f.GetObjCount(std::nullopt, kInZone, kMoving, excludedTrackerIds);
    }));
}

void FrameSelector::FilterFramesByInterestTypeCount() {
    FilterFrames(std::function<uint64_t(const FrameStats &)>([this](const FrameStats &f) {
        return static_cast<uint64_t>(f.GetObjTypes(kInZone, kMoving, excludedTrackerIds).size());
    }));
}

void FrameSelector::FilterFramesByInterestAttrCount() {
    FilterFrames(std::function<uint64_t(const FrameStats &)>([this](const FrameStats &f) {
        // The +1 keeps this stage from scoring zero and emptying the candidates: frames with 0 and
        // 2 matches score 1 and 3.
        return f.GetMatchedAttrCount(std::nullopt, kInZone, kMoving, excludedTrackerIds) + 1;
    }));
}

void FrameSelector::FilterFramesByNonInterestObjCount() {
    FilterFrames(std::function<uint64_t(const FrameStats &)>([this](const FrameStats &f) {
        // Objects outside zones in any motion state plus moving in-zone objects; stationary
        // in-zone objects are not counted. The +1 keeps the score above zero.
        return f.GetObjCount(std::nullopt, false, std::nullopt, excludedTrackerIds) +
               f.GetObjCount(std::nullopt, kInZone, kMoving, excludedTrackerIds) + 1;
    }));
}

void FrameSelector::FilterFramesByConfSum() {
    FilterFrames(std::function<float(const FrameStats &)>([this](const FrameStats &f) {
        // A float score: if every remaining frame sums to 0.0, this stage keeps no candidate and
        // the pick fails.
        return f.GetObjConfSum(std::nullopt, kInZone, kMoving, excludedTrackerIds);
    }));
}

void FrameSelector::FilterFrames(const std::function<uint64_t(const FrameStats &)> &score) {
    FilterFramesBy<uint64_t>(score);
}

void FrameSelector::FilterFrames(const std::function<float(const FrameStats &)> &score) {
    FilterFramesBy<float>(score);
}

template <typename Score>
void FrameSelector::FilterFramesBy(const std::function<Score(const FrameStats &)> &score) {
    std::vector<std::pair<std::size_t, Score>> scored;
    scored.reserve(candidates.size());
    // The first scored frame sets best whatever its value; later frames replace it only when
    // strictly greater.
    Score best{};
    for (const std::size_t index : candidates) {
        const FrameStats &frame = allFrames[index];
        // A frame already picked, or one sharing a picked frame's timestamp, gets no score and
        // drops out.
        if (chosenTimestamps.count(frame.timestamp) != 0) {
            VX_LOG_DEBUG("chosen frame encountered: {}", frame.timestamp);
            continue;
        }
        const Score s = score(frame);
        if (scored.empty() || s > best) {
            best = s;
        }
        scored.emplace_back(index, s);
    }
    std::vector<std::size_t> kept;
    // Nothing is kept when no frame was scored or the best score is zero; for example, stage one
    // scores of 0 and 0 end the pick.
    if (!scored.empty() && best != Score{}) {
        // Kept frames come out in reverse order: the last tied frame leads.
        for (auto it = scored.rbegin(); it != scored.rend(); ++it) {
            // Exact equality, so float sums tie only when bit-for-bit equal.
            if (it->second == best) {
                kept.push_back(it->first);
            }
        }
    }
    candidates = std::move(kept);
    VX_LOG_DEBUG("Remained Frames: {}, BestScore: {}", candidates.size(), best);
}

}  // namespace tessely
}  // namespace qelt

// 2-D liveness over the faces of a frame: large frontal faces are scored by
// the anti-spoofing model, and each track turns its window of scores into a
// sticky verdict.
#include <cmath>
#include <stdexcept>

#include "qelt/common/logging.h"
#include "qelt/optiva/face_rect_ops.h"
#include "vx_face_recognizer.h"

namespace qelt {
namespace optiva {

namespace {

// Minimum face side as a fraction of frame size: a 1280-pixel-wide frame needs a box wider than
// 83.2 pixels.
constexpr float kMinFaceFrameRatio = 0.065f;
// Pose limits in the same units as the record's yaw, pitch and roll. The comparisons are strict.
constexpr float kMaxYaw = 30.0f;
constexpr float kMaxPitch = 30.0f;
constexpr float kMaxRoll = 15.0f;
// Samples older than this many milliseconds are dropped from a track's window.
constexpr uint64_t kFasSampleAgeMs = 5000;
// Value of `spoofnessFace` meaning the face was not scored in this frame.
constexpr float kNoScore = -1.0f;

}  // namespace

// Only faces that carry an identity are considered. Boxes are mapped from detector space to frame
// space, and large frontal faces are passed to EstimateFaceLiveness2D. Every identified face then
// goes through UpdateFasResults.
void VxFaceRecognizer::ProcessFaceLiveness2D(const uint8_t *frame, uint64_t, int width, int height, int,
                                             float scaleX, float scaleY, bool flipHorizontal, bool flipVertical,
                                             FrameColorFormat colorFormat, uint64_t nowMs,
                                             std::vector<VxObject> &objects) {
    // With no model, nothing is scored and no FAS status is updated.
    if (!antiSpoofModel || objects.empty()) {
        return;
    }
    std::vector<VxObject> faces;
    for (const VxObject &object : objects) {
        if (object.type == VxObjectType::face && object.identity) {
            faces.push_back(object);
        }
    }
    if (faces.empty()) {
        VX_LOG_DEBUG("No face objects found in ProcessFaceLiveness2D");
        return;
    }
    // This check also rejects NaN and infinite scales. A bad frame throws rather than returning.
    const bool badScale = !(std::isfinite(scaleX) && std::isfinite(scaleY) && scaleX > 0.0f && scaleY > 0.0f);
    if (badScale || frame == nullptr || width <= 0 || height <= 0) {
        VX_LOG_ERROR("Invalid frame: {}x{}, scales {}, {}", width, height, scaleX, scaleY);
        throw std::runtime_error("Assertion error.");
    }
    // The detector-space size is the frame size divided by the scale, truncated. For example, 1920
    // / 1.5 gives 1280. Flips use this size because the box is still in detector space.
    const float detWidth = static_cast<float>(static_cast<int>(static_cast<float>(width) / scaleX));
    const float detHeight = static_cast<float>(static_cast<int>(static_cast<float>(height) / scaleY));
    // These minimums are in frame pixels, so they are compared against the box after ScaleRect.
    const float minWidth = static_cast<float>(width) * kMinFaceFrameRatio;
    const float minHeight = static_cast<float>(height) * kMinFaceFrameRatio;

    std::vector<VxObject> candidates;
    for (const VxObject &face : faces) {
        cv::Rect2f box = face.box;
        if (flipVertical) {
            FlipRectVertical(box, detHeight);
        }
        if (flipHorizontal) {
            FlipRectHorizontal(box, detWidth);
        }
        ScaleRect(box, scaleX, scaleY);
        const ObjectIDs &record = *face.identity;
        const bool frontal = std::fabs(record.yaw) < kMaxYaw && std::fabs(record.pitch) < kMaxPitch &&
                             std::fabs(record.roll) < kMaxRoll;
        // A candidate needs a valid embedding, both sides above the minimums and a frontal pose.
        // The candidate carries the frame-space box, while `faces` keeps the original box.
        if (face.validEmbedding && box.width > minWidth && box.height > minHeight && frontal) {
            candidates.push_back(face);
            candidates.back().box = box;
        }
    }
    EstimateFaceLiveness2D(frame, width, height, colorFormat, nowMs, candidates);
    // This runs over all identified faces, not only candidates, so unscored faces still get a
    // `fas_status`.
    UpdateFasResults(faces, nowMs);
}

void VxFaceRecognizer::UpdateFasResults(const std::vector<VxObject> &faces, uint64_t nowMs) {
    // The window length is set by the anti-spoofing level: 1, 10 or 100 samples.
    const size_t window = static_cast<uint32_t>(tracker.fasMaxCount);
    for (auto it = fasTracks.begin(); it != fasTracks.end();) {
        std::deque<FasScoreSample> &samples = it->second.samples;
        // At most one sample is trimmed per call, so a window that has grown past its size shrinks
        // one step at a time.
        if (samples.size() > window) {
            samples.pop_front();
        }
        // Unsigned on purpose: a sample stamped after nowMs counts as ancient.
        while (!samples.empty() && nowMs - samples.front().timeMs > kFasSampleAgeMs) {
            samples.pop_front();
        }
        // A track left with no samples is erased, so its sticky status is forgotten and the
        // tracker ID starts over.
        it = samples.empty() ? fasTracks.erase(it) : std::next(it);
    }

    for (const VxObject &face : faces) {
        if (face.type != VxObjectType::face || !face.identity) {
            continue;
        }
        ObjectIDs &record = *face.identity;
        const uint32_t key = face.trackerID;
        auto it = fasTracks.find(key);
        bool decided = false;
        if (it == fasTracks.end()) {
            VX_LOG_INFO("Init fas status for new trackerID {}", key);
        } else {
            decided = it->second.status != 0;
        }
        const float score = record.spoofnessFace;
        // No score this frame: no sample is added and no track is created. The face reports the
        // stored status if one was decided, otherwise 0.
        if (score == kNoScore) {
            record.fas_status = decided ? it->second.status : 0;
            continue;
        }
        // This creates the track when the key is new.
        FasTrack &track = fasTracks[key];
        track.samples.push_back({nowMs, score});
        int8_t verdict = 0;
        // A verdict needs a full window. If all samples are at or below the threshold the verdict
        // is live (1), if none are it is spoof (-1), and a mix gives 0. For example, with a window
        // of 10 and all ten scores at 0.3 against a threshold of 0.5, the verdict is 1.
        if (track.samples.size() >= window) {
            size_t live = 0;
            for (const FasScoreSample &sample : track.samples) {
                live += sample.score <= fasScoreThreshold ? 1 : 0;
            }
            verdict = live == track.samples.size() ? 1 : (live == 0 ? -1 : 0);
        }
        // The status is sticky: once nonzero, a later verdict never changes it.
        if (verdict != 0 && !decided) {
            track.status = verdict;
            VX_LOG_INFO("Update fas status for trackerId: {}, status: {}, latest spoofnessFace: {}", key,
                        static_cast<int>(verdict), score);
        }
        record.fas_status = decided || verdict != 0 ? track.status : 0;
    }
}

}  // namespace optiva
}  // namespace qelt

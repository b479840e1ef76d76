/*
 * Tracks faces across frames by matching each frame's detections to tracklets held in two maps,
 * one for faces with an identity record and one for faces without. Process drops idle tracklets
 * and links faces to containing objects. It filters the faces by parent type, then runs the
 * association and update for each group separately. AssociateFeaturesToTrackers scores
 * face–tracklet pairs from embedding similarity, overlap and a shared parent, gates them, and
 * solves the assignment with Munkres. ProcessTracklets then updates matched tracklets (stillness,
 * anti-spoofing counters, pivot choice, identity votes through VxFaceTracklet::Update), marks the
 * rest lost, creates tracklets for unmatched faces, and emits tracklets matched more than once.
 */
#include "qelt/optiva/vx_face_tracker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "munkres.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/face_rect_ops.h"
#include "qelt/optiva/vx_face_utils.h"

namespace qelt {
namespace optiva {

// A function-local static, so the counter is created on the first call and shared by every caller
// in the process.
TrackletIdCounter &ProcessTrackletIds() {
    static TrackletIdCounter counter;
    return counter;
}

// The embedding map is searched first. The returned pointer refers into the map and is invalid
// once that entry is erased.
VxFaceTracklet *VxFaceTracker::FindTracklet(int32_t id) {
    for (auto *tracklets : {&embedTracklets, &plainTracklets}) {
        const auto found = tracklets->find(id);
        if (found != tracklets->end()) {
            return &found->second;
        }
    }
    return nullptr;
}

// Only raises the flag. The next match in ProcessTracklets resets counters, votes and history, and
// forces a new pivot.
void VxFaceTracker::InvalidateAllTracklets() {
    for (auto *tracklets : {&embedTracklets, &plainTracklets}) {
        for (auto &entry : *tracklets) {
            entry.second.refresh = true;
        }
    }
}

void VxFaceTracker::InvalidateTracklet(int32_t id) {
    for (auto *tracklets : {&embedTracklets, &plainTracklets}) {
        const auto found = tracklets->find(id);
        if (found != tracklets->end()) {
            found->second.refresh = true;
        }
    }
}

// Clears only the token and similarity on each tracklet's faceObject identity, not on its pivot.
void VxFaceTracker::ClearTrackletTokens() {
    for (auto *tracklets : {&embedTracklets, &plainTracklets}) {
        for (auto &entry : *tracklets) {
            if (const auto &identity = entry.second.faceObject.identity) {
                identity->access_face_token.clear();
                identity->access_similarity = 0.0f;
            }
        }
    }
}

namespace {

constexpr uint64_t kIdleDropMs = 200000;      // every track is dropped after this long unmatched
constexpr uint64_t kFasStaleMs = 2000;        // a longer pause restarts the anti-spoofing counters
constexpr uint64_t kRecentUpdateMs = 3000;    // the overlap gate applies to tracks updated this recently
constexpr uint64_t kVoteLifetimeMs = 30000;   // an identity vote expires this long after its latest hit
// Consecutive boxes overlapping at least this much count as not moving.
constexpr float kStillIoU = 0.9f;
// A final identity needs at least two votes with an average match similarity of 1.35 or more.
constexpr uint32_t kFinalIdentityMinHits = 2;
constexpr float kFinalIdentityMinAverage = 1.35f;

float Area(const cv::Rect2f &r) { return r.width * r.height; }
bool IsEmptyRect(const cv::Rect2f &r) { return r.width <= 0.0f || r.height <= 0.0f; }

// Pose difference from a default PoseTriple. In ProcessTracklets a smaller value makes a face a
// better pivot.
float PoseDiff(const VxObject &face) { return PoseDifference(face, PoseTriple{}); }

// State 1 means bonafide, -1 means spoof, and anything else means no decision yet.
const char *FasStateName(int8_t state) {
    return state == 1 ? "BONAFIDE" : state == -1 ? "SPOOF" : "NONE";
}

double ElapsedMs(std::chrono::steady_clock::time_point start) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(us.count()) / 1000.0;
}

// Whether a debug line would reach either logger: the association's
// per-pair line then costs two registry look-ups per pair for nothing.
bool DebugLogged() {
    // spdlog::get returns null for an unregistered logger, which counts as not logging.
    for (const char *name : {kConsoleLogger, kCvLogger}) {
        const auto logger = spdlog::get(name);
        if (logger && logger->should_log(spdlog::level::debug)) {
            return true;
        }
    }
    return false;
}

// Two overlapping persons cannot tell whose face is whose: both stay unlinked.
std::set<std::size_t> OverlappingPersons(const std::vector<VxObject> &objects) {
    std::set<std::size_t> excluded;
    if (objects.size() < 2) {
        return excluded;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Persons already excluded are skipped on both sides, so once a person joins an
        // overlapping pair it is never compared again.
        if (objects[i].type != VxObjectType::person || excluded.count(i) != 0) {
            continue;
        }
        for (std::size_t j = i + 1; j < objects.size(); ++j) {
            if (objects[j].type != VxObjectType::person || excluded.count(j) != 0) {
                continue;
            }
            cv::Rect2f a = objects[i].box;
            cv::Rect2f b = objects[j].box;
            // Either the boxes overlap with IoU above 0.1, or, after growing both by 5% about
            // their centres, they reach IoU above 0.3.
            bool overlap = RectIoU(a, b) > 0.1f;
            if (!overlap) {
                ScaleRectAboutCenter(a, 1.05f);
                ScaleRectAboutCenter(b, 1.05f);
                overlap = RectIoU(a, b) > 0.3f;
            }
            if (overlap) {
                excluded.insert(i);
                excluded.insert(j);
                break;
            }
        }
    }
    return excluded;
}

}  // namespace

void LogDroppedTracklet(int32_t id) { VX_LOG_DEBUG("Drop tracker id {} from queue", id); }

cv::Rect2f IntersectRect(const cv::Rect2f &a, const cv::Rect2f &b) {
    const float left = std::max(a.x, b.x);
    const float top = std::max(a.y, b.y);
    const float right = std::min(a.x + a.width, b.x + b.width);
    const float bottom = std::min(a.y + a.height, b.y + b.height);
    // A disjoint or merely touching pair yields an all-zero rectangle, whose area is 0.
    if (right - left <= 0.0f || bottom - top <= 0.0f) {
        return cv::Rect2f(0.0f, 0.0f, 0.0f, 0.0f);
    }
    return cv::Rect2f(left, top, right - left, bottom - top);
}

// For example, two 10 x 10 boxes offset by 5 horizontally share 50, and their union is 150, so IoU
// is 0.333. An empty box gives 0.
float RectIoU(const cv::Rect2f &a, const cv::Rect2f &b) {
    if (IsEmptyRect(a) || IsEmptyRect(b)) {
        return 0.0f;
    }
    const float inter = Area(IntersectRect(a, b));
    const float uni = Area(a) - inter + Area(b);
    return uni <= 0.0f ? 0.0f : inter / uni;
}

float FaceInObjectScore(const VxObject &object, const VxObject &face) {
    // Containment is the share of the face's area inside the object. The negated test also sends a
    // NaN containment to 0.
    const float containment = Area(IntersectRect(object.box, face.box)) / (face.box.width * face.box.height);
    if (!(containment > 0.1f)) {
        return 0.0f;
    }
    float position = 1.0f;
    // Image y grows downward, so this holds when the face centre sits below the object centre. A
    // person then scores 0; any other type only loses the 0.3 position term.
    if (object.box.y + object.box.height * 0.5f < face.box.y + face.box.height * 0.5f) {
        if (object.type == VxObjectType::person) {
            return 0.0f;
        }
        position = 0.0f;
    }
    const float ratio = face.box.height / object.box.height;
    // A face-to-object height ratio between 0.05 and 0.3 scores 1. Outside that range the score
    // falls linearly from 0.15: a ratio of 0.03 gives 0.2, and 0.4 gives 0.
    const float size =
        (ratio >= 0.05f && ratio <= 0.3f) ? 1.0f : std::max(0.0f, 1.0f - std::fabs(ratio - 0.15f) / 0.15f);
    // For example, a face fully inside a person's upper half at ratio 0.2 scores 0.5 + 0.3 + 0.2 =
    // 1.0.
    return 0.5f * containment + 0.3f * position + 0.2f * size;
}

void LinkFacesToObjects(std::vector<VxObject> &faces, const std::vector<VxObject> &objects) {
    const std::set<std::size_t> excluded = OverlappingPersons(objects);
    for (VxObject &face : faces) {
        const VxObject *best = nullptr;
        float bestScore = 0.0f;
        for (std::size_t k = 0; k < objects.size(); ++k) {
            // Excluded overlapping persons and motion objects can never become a parent.
            if (excluded.count(k) != 0 || objects[k].type == VxObjectType::motion) {
                continue;
            }
            const float score = FaceInObjectScore(objects[k], face);
            // The score must exceed 0.3 and beat the best so far, so on a tie the first object in
            // input order wins.
            if (score > bestScore && score > 0.3f) {
                best = &objects[k];
                bestScore = score;
            }
        }
        if (best != nullptr) {
            face.parentTrackerID = static_cast<int32_t>(best->trackerID);
            face.parentType = best->type;
        }
    }
}

// Counts the match, stores the latest face under the tracklet's own id and, when asked, makes this
// face the pivot whose embedding later matches are compared against.
void VxFaceTracklet::Update(uint64_t nowMs, const VxObject &face, bool takePivot) {
    matchedCount += 1;
    lastUpdateMs = nowMs;
    lost = false;
    if (face.confidence > maxConfidence) {
        maxConfidence = face.confidence;
    }
    // The incoming face carries its own trackerID, so the tracklet's id is saved and restored.
    const uint32_t id = faceObject.trackerID;
    faceObject = face;
    faceObject.trackerID = id;
    if (takePivot) {
        faceObject.pivotChanged = true;
        pivotObject = face;
        pivotObject.trackerID = id;
        pivotPoseDiff = PoseDiff(pivotObject);
        pivotConfidence = pivotObject.confidence;
        // A pivot with a valid embedding reports the highest confidence seen on this tracklet.
        if (pivotObject.validEmbedding) {
            pivotObject.confidence = std::max(maxConfidence, pivotObject.confidence);
        }
    }
    const auto &record = face.identity;
    // Only a record with a subject id other than -1 and a non-empty name votes, and the final
    // identity is re-evaluated after every vote.
    if (record && record->subject_id != -1 && !record->subject_name.empty()) {
        UpdateIdentityCandidate(record->subject_id, record->subject_name, nowMs, record->match_similarity);
        AssignFinalIdentity(kFinalIdentityMinHits, kFinalIdentityMinAverage);
    }
}

void VxFaceTracklet::UpdateIdentityCandidate(int32_t subjectId, const std::string &name, uint64_t nowMs,
                                             float confidence) {
    auto found = candidates.find(subjectId);
    if (found == candidates.end()) {
        IdentityCandidate fresh;
        fresh.name = name;
        fresh.subjectId = subjectId;
        found = candidates.emplace(subjectId, std::move(fresh)).first;
    }
    IdentityCandidate &candidate = found->second;
    candidate.name = name;
    // Votes accumulate per subject: a hit count and a similarity sum, from which
    // AssignFinalIdentity takes an average.
    candidate.hitCount += 1;
    candidate.lastSeenMs = nowMs;
    candidate.confidenceSum += confidence;
    VX_LOG_DEBUG("Updated identity candidate for tracker {}: subject_id={}, name={}, confidence={:.3f}, hitCount={}",
                 Id(), subjectId, name, confidence, candidate.hitCount);
}

void VxFaceTracklet::AssignFinalIdentity(uint32_t minHits, float minAverage) {
    for (auto it = candidates.begin(); it != candidates.end();) {
        // Ages votes against lastUpdateMs, which Update has just set to the current frame time.
        if (lastUpdateMs - it->second.lastSeenMs > kVoteLifetimeMs) {
            VX_LOG_DEBUG("Expiring identity candidate for tracker {}: subject_id={}, name={}", Id(),
                         it->second.subjectId, it->second.name);
            it = candidates.erase(it);
        } else {
            ++it;
        }
    }
    const IdentityCandidate *chosen = nullptr;
    float chosenAverage = 0.0f;
    for (const auto &entry : candidates) {
        const IdentityCandidate &candidate = entry.second;
        const float average =
            candidate.hitCount == 0 ? 0.0f : candidate.confidenceSum / static_cast<float>(candidate.hitCount);
        // Needs enough hits and a high enough average. The strict `>` keeps the lowest subject id
        // on equal averages. For example, 3 hits summing 4.2 average 1.4 and qualify.
        if (candidate.hitCount >= minHits && average >= minAverage && (chosen == nullptr || average > chosenAverage)) {
            chosen = &candidate;
            chosenAverage = average;
        }
    }
    // With no qualifying vote, the previously assigned final identity stays.
    if (chosen == nullptr) {
        return;
    }
    finalSubjectId = chosen->subjectId;
    finalSubjectName = chosen->name;
    finalConfidence = chosenAverage;
    // Writes the result into the pivot's record so the pivot carries the voted identity.
    if (const auto &record = pivotObject.identity) {
        record->subject_id = finalSubjectId;
        record->subject_name = finalSubjectName;
        record->match_similarity = finalConfidence;
    }
    VX_LOG_DEBUG("Assigned final identity for tracker {}: subject_id={}, name={}, confidence={:.3f}", Id(),
                 finalSubjectId, finalSubjectName, finalConfidence);
}

bool VxFaceTracker::IsInvalidPose(const VxObject &face) const {
    PoseTriple limits;
    limits.pitch = maxPitch;
    limits.roll = maxRoll;
    limits.yaw = maxYaw;
    return ::qelt::optiva::IsInvalidPose(face, limits);
}

int VxFaceTracker::Process(const std::vector<VxObject> &faces, const std::vector<VxObject> &objects, int width,
                           int height, uint64_t nowMs, std::vector<VxObject> &out) {
    const auto start = std::chrono::steady_clock::now();
    // Tracklets unmatched for more than 200 s are removed from both maps before any matching.
    const auto idle = [nowMs](const VxFaceTracklet &t) { return nowMs - t.lastUpdateMs > kIdleDropMs; };
    CleanUpLostTracklets(embedTracklets, nowMs, idle);
    CleanUpLostTracklets(plainTracklets, nowMs, idle);

    std::vector<VxObject> linked = faces;
    if (!objects.empty()) {
        LinkFacesToObjects(linked, objects);
    }
    std::vector<VxObject> embedded;
    std::vector<VxObject> plain;
    for (VxObject &face : linked) {
        // In strict mode only faces linked to a person are kept. Otherwise everything is kept
        // except faces whose parent is a vehicle or an animal, including unlinked faces.
        const bool retained = strictMode ? face.parentType == VxObjectType::person
                                         : face.parentType != VxObjectType::vehicle &&
                                               face.parentType != VxObjectType::animal;
        // Faces with an identity record match only embedding tracklets; the others match only
        // plain tracklets.
        if (retained) {
            (face.identity ? embedded : plain).push_back(std::move(face));
        }
    }

    std::vector<VxObject> embeddedOut;
    std::vector<VxObject> plainOut;
    if (!embedded.empty()) {
        std::map<int32_t, VxObject> matched;
        std::vector<VxObject> unmatched;
        AssociateFeaturesToTrackers(embedded, width, height, nowMs, true, embedTracklets, matched, unmatched);
        ProcessTracklets(std::move(matched), std::move(unmatched), embedTracklets, nowMs, embeddedOut);
    }
    if (!plain.empty()) {
        std::map<int32_t, VxObject> matched;
        std::vector<VxObject> unmatched;
        AssociateFeaturesToTrackers(plain, width, height, nowMs, false, plainTracklets, matched, unmatched);
        ProcessTracklets(std::move(matched), std::move(unmatched), plainTracklets, nowMs, plainOut);
    }
    // Embedding-group faces come first in the output, followed by plain ones; the function always
    // returns 0.
    out = std::move(embeddedOut);
    out.insert(out.end(), std::make_move_iterator(plainOut.begin()), std::make_move_iterator(plainOut.end()));
    VX_LOG_DEBUG("total tracker process time: {} ms", ElapsedMs(start));
    return 0;
}

void VxFaceTracker::AssociateFeaturesToTrackers(const std::vector<VxObject> &faces, int width, int height,
                                                uint64_t nowMs, bool withEmbedding,
                                                const VxFaceTrackletMap &tracklets,
                                                std::map<int32_t, VxObject> &matched,
                                                std::vector<VxObject> &unmatched) const {
    // With no tracklets, every face goes on to create a new one.
    if (tracklets.empty()) {
        unmatched.insert(unmatched.end(), faces.begin(), faces.end());
        return;
    }
    // The plain group gets lower gates, but its faces have no embedding: dot is 0 and sim is 1.0,
    // below every gate. So a plain pair is allowed only when linked, where sim becomes 2.0.
    const float margin = withEmbedding ? 0.0f : 0.1f;
    const std::size_t rows = faces.size();
    const std::size_t cols = tracklets.size();
    // Columns follow the map's id order; ids[t] maps a solver column back to its tracklet id.
    std::vector<const VxFaceTracklet *> columns;
    std::vector<int32_t> ids;
    columns.reserve(cols);
    ids.reserve(cols);
    for (const auto &entry : tracklets) {
        ids.push_back(entry.first);
        columns.push_back(&entry.second);
    }
    static const std::vector<float> kNoEmbedding;
    const cv::Rect2f frame(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));

    std::vector<float> cells(rows * cols, 0.0f);
    std::size_t nonFinite = 0;
    const bool debugPairs = DebugLogged();
    for (std::size_t d = 0; d < rows; ++d) {
        const VxObject &face = faces[d];
        const std::vector<float> &faceEmbed = face.identity ? face.identity->embed : kNoEmbedding;
        cv::Rect2f search = face.box;
        // The search window is the face box grown 2.5 times and clipped to the frame. Coverage is
        // the share of the tracked box lying inside it.
        ScaleRectAboutCenter(search, 2.5f);
        search = IntersectRect(search, frame);
        for (std::size_t t = 0; t < cols; ++t) {
            const VxFaceTracklet &tracklet = *columns[t];
            const VxObject &tracked = tracklet.faceObject;
            const std::vector<float> &pivotEmbed =
                tracklet.pivotObject.identity ? tracklet.pivotObject.identity->embed : kNoEmbedding;
            // Its cell stays 0, so this tracklet cannot match the face.
            if (IsEmptyRect(tracked.box)) {
                VX_LOG_WARN("Tracked face box is empty");
                continue;
            }
            if (faceEmbed.empty()) {
                VX_LOG_WARN("Detection face embed is empty");
            }
            if (pivotEmbed.empty()) {
                VX_LOG_WARN("Tracked pivot face embed is empty");
            }
            if (faceEmbed.size() != pivotEmbed.size()) {
                VX_LOG_WARN("Detection face embed size {} != tracked pivot face embed size {}", faceEmbed.size(),
                            pivotEmbed.size());
            }
            // Linked means both faces sit in the same positive parent tracker id of the same type.
            const bool linked = face.parentTrackerID > 0 && face.parentTrackerID == tracked.parentTrackerID &&
                                face.parentType == tracked.parentType;
            const float iou = RectIoU(face.box, tracked.box);
            const float coverage = Area(IntersectRect(search, tracked.box)) / Area(tracked.box);
            const std::size_t n = std::min(faceEmbed.size(), pivotEmbed.size());
            float dot = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                dot += faceEmbed[i] * pivotEmbed[i];
            }
            // For example, dot 0.3 gives sim 1.3, and when linked it doubles to 2.6.
            float sim = 1.0f + dot;
            if (!std::isfinite(sim)) {
                // An inf or NaN embedding must not pass a gate (NaN compares
                // false) nor reach the solver.
                ++nonFinite;
                continue;
            }
            if (linked) {
                sim = 2.0f * sim;
            } else if (debugPairs) {
                VX_LOG_DEBUG("Not linked face: detFaceObj.objectTrackerId {}, tracklet.faceObject.objectTrackerId {}, "
                             "sim {}",
                             face.parentTrackerID, tracked.parentTrackerID, sim);
            }
            // A pair is allowed by recent overlap (update under 3 s ago, sim ≥ 1.19, IoU ≥ 0.5),
            // by proximity (coverage ≥ 0.5, sim ≥ 1.24) or by plain similarity (sim ≥ 1.3). For
            // example, sim 1.25 passes only the first two.
            const bool recentOverlap =
                nowMs - tracklet.lastUpdateMs < kRecentUpdateMs && sim >= 1.19f - margin && iou >= 0.5f;
            const bool nearby = coverage >= 0.5f && sim >= 1.24f - margin;
            const bool alike = sim >= 1.3f - margin;
            if (recentOverlap || nearby || alike) {
                // Negating turns highest similarity into lowest cost; a 0 cell marks a forbidden
                // pair.
                cells[d * cols + t] = -sim;
            }
        }
    }
    if (nonFinite != 0) {
        VX_LOG_WARN("Non-finite embedding similarity in {} face-track pairs; those pairs are not matched", nonFinite);
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<Munkres::Pair> pairs;
    if (matchThreshold > 0.0f) {
        pairs = SolveGatedAssignment(static_cast<uint32_t>(rows), static_cast<uint32_t>(cols), cells);
    } else {
        // Pairs of cost 0 could be accepted too: the whole matrix decides.
        Munkres solver(static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                       [&](uint32_t r, uint32_t c) { return cells[r * cols + c]; });
        pairs = solver.Solve();
    }
    VX_LOG_DEBUG("munkres time: {} ms", ElapsedMs(start));

    // -1 marks a face the solver left without a column.
    std::vector<int64_t> assignedColumn(rows, -1);
    for (const auto &pair : pairs) {
        // Pairs come in row-major order and one per row: the first is the one.
        if (assignedColumn[pair.first] < 0) {
            assignedColumn[pair.first] = pair.second;
        }
    }
    for (std::size_t d = 0; d < rows; ++d) {
        const int64_t t = assignedColumn[d];
        if (t >= 0) {
            const float sim = -cells[d * cols + static_cast<std::size_t>(t)];
            // The final test against matchThreshold. A forbidden cell reads back as 0, so it can
            // pass only when matchThreshold is 0 or less.
            if (matchThreshold <= sim) {
                VX_LOG_DEBUG("simMat[{} * {} + {}] = {} is matched to tid {}", d, cols, t, sim, ids[t]);
                // Keyed by tracklet id. The solver gives each column at most one row, so no entry
                // is overwritten.
                matched[ids[t]] = faces[d];
                continue;
            }
        }
        unmatched.push_back(faces[d]);
    }
}

void VxFaceTracker::UpdateFasStatus(VxFaceTracklet &tracklet, VxObject &face, uint64_t nowMs) {
    // A spoofness score of -1 means the face has no anti-spoofing score, so counters and state
    // stay as they are.
    if (!face.identity || face.identity->spoofnessFace == -1.0f) {
        return;
    }
    const int32_t id = tracklet.Id();
    // A gap longer than 2 s between scored samples restarts both counters.
    if (tracklet.lastFasMs != 0 && nowMs - tracklet.lastFasMs > kFasStaleMs) {
        tracklet.lastFasMs = 0;
        tracklet.spoofHits = 0;
        tracklet.bonafideHits = 0;
        VX_LOG_DEBUG("TID {} is stale, fasHistory cleared", id);
    }
    tracklet.lastFasMs = nowMs;

    const float score = face.identity->spoofnessFace;
    const bool bonafideSample = score <= fasThreshold;
    const auto &tracked = tracklet.faceObject.identity;
    const bool trackedBonafide = tracked && tracked->fas_status == 1;
    // A spoof sample on a tracklet already bonafide and holding an access token restarts the
    // counters, so the state must be earned again.
    if (trackedBonafide && !bonafideSample && !tracked->access_face_token.empty()) {
        tracklet.spoofHits = 0;
        tracklet.bonafideHits = 0;
        VX_LOG_DEBUG("Detect spoof face under bonafide tracklet {}. Reset fas counter", id);
    }
    if (bonafideSample) {
        // Each counter is capped at fasMaxCount.
        tracklet.bonafideHits = std::min(tracklet.bonafideHits + 1, fasMaxCount);
    } else {
        tracklet.spoofHits = std::min(tracklet.spoofHits + 1, fasMaxCount);
    }
    // Past the cap, the opposite counter gives one back. For example, with a cap of 10 and 5/5, a
    // spoof sample makes spoof 6 and bonafide 4.
    if (tracklet.spoofHits + tracklet.bonafideHits > fasMaxCount) {
        int32_t &other = bonafideSample ? tracklet.spoofHits : tracklet.bonafideHits;
        other = std::max(other - 1, 0);
    }

    const int32_t total = tracklet.spoofHits + tracklet.bonafideHits;
    int8_t state = 0;
    // No verdict until fasMinCount samples. At exactly that many, every sample must be bonafide;
    // beyond it, 80% is enough. For example, with a minimum of 3, 2 of 3 gives spoof, while 4 of 5
    // gives bonafide.
    if (total >= fasMinCount) {
        const float ratio = static_cast<float>(tracklet.bonafideHits) / static_cast<float>(total);
        VX_LOG_DEBUG("bonafideRatio: {}", ratio);
        const float least = total == fasMinCount ? 1.0f : 0.8f;
        state = ratio >= least ? 1 : -1;
    }
    // Written into the face, which ProcessTracklets then reads when deciding whether to force a
    // pivot.
    face.identity->fas_status = state;

    const auto &history = tracklet.fasHistory;
    // Statistics over the stored samples, used only for the debug line.
    if (!history.empty() && history.size() >= static_cast<std::size_t>(std::max(fasMinCount, 0))) {
        std::string hits;
        float most = history.front().score;
        float least = history.front().score;
        double sum = 0.0;
        for (const FasSample &sample : history) {
            hits += sample.score <= fasThreshold ? '1' : '0';
            most = std::max(most, sample.score);
            least = std::min(least, sample.score);
            sum += sample.score;
        }
        const uint64_t elapsed = history.size() < 2 ? 0 : history.back().timeMs - history.front().timeMs;
        VX_LOG_DEBUG("FAS Queue Stats - TID:{} Size:{} Hits:{} Max:{:.2f} Min:{:.2f} Avg:{:.2f} Elapsed:{}ms State:{}",
                     id, history.size(), hits, most, least, sum / static_cast<double>(history.size()), elapsed,
                     FasStateName(state));
    }
}

void VxFaceTracker::ReportOutput(VxFaceTracklet &tracklet, VxObject &face, uint64_t nowMs) const {
    const auto &record = face.identity;
    if (!record) {
        return;
    }
    // Logged once per tracklet, the first time a bonafide face with an access token is reported,
    // with latency measured from the tracklet's creation.
    if (!tracklet.unlockReported && record->fas_status == 1 && !record->access_face_token.empty()) {
        tracklet.unlockReported = true;
        const uint64_t latency = nowMs >= tracklet.firstSeenMs ? nowMs - tracklet.firstSeenMs : 0;
        // The token is a credential: the log gets only its tail.
        VX_SYSLOG_INFO("[FaceUnlock] SUCCESS | Latency: {}ms | ID: {} | Similarity: {:.3f} | Token: {}", latency,
                       tracklet.Id(), record->access_similarity, MaskAccessToken(record->access_face_token));
    }
    // Replaces the per-frame match with the tracklet's voted identity, or clears it when there is
    // none.
    if (tracklet.finalSubjectId == -1) {
        record->subject_id = -1;
        record->subject_name.clear();
        record->match_similarity = 0.0f;
    } else {
        record->subject_id = tracklet.finalSubjectId;
        record->subject_name = tracklet.finalSubjectName;
        record->match_similarity = tracklet.finalConfidence;
    }
}

void VxFaceTracker::ProcessTracklets(std::map<int32_t, VxObject> matched, std::vector<VxObject> unmatched,
                                     VxFaceTrackletMap &tracklets, uint64_t nowMs, std::vector<VxObject> &out) {
    for (auto &entry : tracklets) {
        const int32_t id = entry.first;
        VxFaceTracklet &tracklet = entry.second;
        const auto found = matched.find(id);
        // An unmatched tracklet is only marked lost here; its score history is cleared once it has
        // been unmatched for more than 2 s.
        if (found == matched.end()) {
            if (nowMs - tracklet.lastUpdateMs > kFasStaleMs) {
                tracklet.fasHistory.clear();
            }
            tracklet.lost = true;
            VX_LOG_DEBUG("Tracker {} is Lost!", id);
            continue;
        }
        VxObject &face = found->second;
        const float poseDiff = PoseDiff(face);

        // The box is compared with the previous frame's box. The face is flagged stationary once
        // it has stayed still for longer than trackWindowMs.
        if (RectIoU(face.box, tracklet.faceObject.box) >= kStillIoU) {
            if (tracklet.stillSinceMs == 0) {
                tracklet.stillSinceMs = nowMs;
            } else if (nowMs - tracklet.stillSinceMs > trackWindowMs) {
                face.stationary = true;
            }
        } else {
            tracklet.stillSinceMs = 0;
            face.stationary = false;
        }

        // Runs before the pivot decision because the forced-pivot test below reads this face's new
        // fas_status.
        UpdateFasStatus(tracklet, face, nowMs);

        bool takePivot = false;
        // A better pivot has a pose difference below the current pivot's divided by 1.1, a valid
        // pose, higher confidence and a valid embedding. For example, a current pivot of 22
        // against a face at 19 qualifies, since 22 > 20.9.
        if (tracklet.pivotPoseDiff > 1.1f * poseDiff && !IsInvalidPose(face) &&
            face.confidence > tracklet.pivotConfidence) {
            takePivot = face.validEmbedding;
        }
        const auto &pivotRecord = tracklet.pivotObject.identity;
        if (pivotRecord && pivotRecord->fas_status != 1 && face.identity && face.identity->fas_status == 1) {
            VX_LOG_DEBUG("Force pivot for tracker {} due to first time bonafide face", id);
            takePivot = true;
        }
        // New tracklets start at 1 and Update increments afterwards, so this fires on the second
        // match after creation.
        if (tracklet.matchedCount == 2) {
            VX_LOG_DEBUG("Force pivot for tracker {} due to matched count {}", id, tracklet.matchedCount);
            takePivot = true;
        }
        // Resets counters, votes and history. matchedCount 0 becomes 1 in Update, so the tracklet
        // is not emitted again until its next match.
        if (tracklet.refresh) {
            tracklet.refresh = false;
            tracklet.stillSinceMs = 0;
            tracklet.pivotPoseDiff = 0.0f;
            tracklet.pivotConfidence = 0.0f;
            tracklet.maxConfidence = 0.0f;
            tracklet.matchedCount = 0;
            tracklet.lastFasMs = 0;
            tracklet.spoofHits = 0;
            tracklet.bonafideHits = 0;
            tracklet.finalConfidence = 0.0f;
            tracklet.finalSubjectId = -1;
            tracklet.finalSubjectName.clear();
            tracklet.candidates.clear();
            tracklet.fasHistory.clear();
            VX_LOG_DEBUG("Force pivot for tracker {} due to refresh", id);
            takePivot = true;
        }
        if (takePivot) {
            VX_LOG_DEBUG("tracklet pose diff {} vs {}; conf {} vs {}", tracklet.pivotPoseDiff, poseDiff,
                         tracklet.faceObject.confidence, face.confidence);
            VX_LOG_DEBUG("Tracker {} change faceEmbed and snapshot", id);
        }
        tracklet.Update(nowMs, face, takePivot);
    }

    const uint32_t window = trackWindowMs;
    // Removes tracklets matched at most once (new ones that never got a second match) and not
    // updated within trackWindowMs. Tracklets matched this frame have just been stamped with
    // nowMs, so they survive.
    CleanUpLostTracklets(tracklets, nowMs, [nowMs, window](const VxFaceTracklet &t) {
        return t.matchedCount <= 1 && nowMs - t.lastUpdateMs > window;
    });

    for (const VxObject &face : unmatched) {
        // New tracklets are added after the cleanup, so a tracklet created this frame cannot be
        // removed in the same frame.
        const int32_t id = trackletIds->Next();
        VxFaceTracklet tracklet;
        tracklet.faceObject = face;
        tracklet.faceObject.trackerID = static_cast<uint32_t>(id);
        tracklet.faceObject.pivotChanged = true;
        tracklet.pivotObject = face;
        tracklet.pivotObject.trackerID = static_cast<uint32_t>(id);
        tracklet.firstSeenMs = nowMs;
        tracklet.lastUpdateMs = nowMs;
        tracklet.pivotPoseDiff = PoseDiff(face);
        tracklet.maxConfidence = face.confidence;
        tracklet.matchedCount = 1;
        if (face.identity && face.identity->spoofnessFace != -1.0f) {
            tracklet.fasHistory.push_back(FasSample{face.identity->spoofnessFace, nowMs, face.box});
        }
        tracklets[id] = std::move(tracklet);
        VX_LOG_DEBUG("Create a new face tracklet id {} conf = {}", id, face.confidence);
    }

    for (auto &entry : tracklets) {
        VxFaceTracklet &tracklet = entry.second;
        // Only tracklets matched this frame and matched more than once are emitted, so a face
        // first appears in the output on its second frame.
        if (!tracklet.lost && tracklet.matchedCount > 1) {
            VxObject face = tracklet.faceObject;
            face.trackerID = static_cast<uint32_t>(entry.first);
            face.lost = false;
            ReportOutput(tracklet, face, nowMs);
            out.push_back(std::move(face));
        }
        // Cleared after the copy, so pivotChanged reaches the output only in the frame in which
        // the pivot changed.
        tracklet.faceObject.pivotChanged = false;
    }
}

}  // namespace optiva
}  // namespace qelt

// Key-moment request flow: gathers the frames of each detection event and,
// when the event completes, requests its key-moment frames.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "qelt/common/logging.h"
#include "qelt/event_handler/event_handler.h"
#include "qelt/optiva/file_utils.h"
#include "qelt/tessely/frame_selector.h"

namespace qelt::vexa {

using nlohmann::json;
using optiva::VxObject;
using optiva::VxObjectType;
using tessely::EventKeyMoments;
using tessely::EventPayloadData;
using tessely::FrameData;

namespace {

// An event longer than this, measured from its start, has its start moved to its first kept frame
// before selection.
constexpr uint64_t kLongEventMs = 600000;
// Cap on the samples ReduceEventMeta keeps.
constexpr std::size_t kMaxMetaSamples = 15;

// Truncates toward zero, saturating at the ends of the 32-bit range.
int32_t TruncToInt(double value) {
    // NaN gives 0 and out-of-range values clamp. Example: 3e9 gives 2147483647, and -2.5 gives -2.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

std::string TypeName(VxObjectType type) {
    // An unknown type maps to an empty name.
    const auto it = optiva::s_VxObjectTypeToString.find(type);
    return it != optiva::s_VxObjectTypeToString.end() ? it->second : std::string();
}

uint64_t NowMs() {
    return static_cast<uint64_t>(NowMilliseconds());
}

// An optional unsigned key; throws when present with another type.
std::optional<uint64_t> OptionalUnsigned(const json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    // The exception reaches ParseEventJSON, which drops the whole message.
    const auto value = tessely::JsonToUnsigned(*it);
    if (!value) {
        throw std::invalid_argument(std::string(key) + " is not an unsigned number");
    }
    return value;
}

// Number of key moments wanted for an event of d milliseconds.
unsigned long FramesWanted(uint64_t d) {
    // Example: 60999 ms gives 2; 61000 to 180999 ms give 3, because the seconds are truncated; up
    // to 240999 ms gives 4; longer gives 5.
    if (d < 61000) {
        return 2;
    }
    const uint64_t s = d / 1000;
    if (s <= 180) {
        return 3;
    }
    return s <= 240 ? 4 : 5;
}

// Coordinates come straight from the box, unlike VxObjectToJson, which first passes the box
// through squeezeRect; the tracker id is written under both spellings.
json AiEntry(const VxObject &object) {
    return json{{"coord",
                 {TruncToInt(object.box.x), TruncToInt(object.box.y), TruncToInt(object.box.width),
                  TruncToInt(object.box.height)}},
                {"objectType", TypeName(object.type)},
                {"trackerID", object.trackerID},
                {"trackerId", object.trackerID}};
}

json AttributesFor(const json &attrMap, uint32_t trackerId) {
    // The attribute map is keyed by the tracker id as decimal text; a missing entry gives null.
    const auto it = attrMap.find(std::to_string(trackerId));
    return it != attrMap.end() ? CleanAttributes(*it) : json(nullptr);
}

json ObjectEntry(const VxObject &object, const json &attrMap) {
    json entry = EventHandler::VxObjectToJson(object);
    entry["attributes"] = AttributesFor(attrMap, object.trackerID);
    return entry;
}

// ParseEventJSON catches this exception and abandons the message.
[[noreturn]] void Abandon(const std::string &reason) {
    throw std::invalid_argument(reason);
}

// A snapshot's frame time: "clockBestWall", 0 when absent.
uint64_t SnapshotTime(const json &snapshot) {
    const auto it = snapshot.find("clockBestWall");
    if (it == snapshot.end()) {
        return 0;
    }
    const auto ts = tessely::JsonToUnsigned(*it);
    if (!ts) {
        Abandon("a snapshot's clockBestWall is not an unsigned number");
    }
    return *ts;
}

// A snapshot's tracker id: "trackerID", or "trackerId" when that gives 0.
uint32_t SnapshotTrackerId(const json &snapshot) {
    // Example: trackerID 0 with trackerId 7 gives 7, and both absent or both 0 give 0. A present
    // key whose value is not a number, or is rejected by JsonNumberToU32, abandons the message.
    for (const char *key : {"trackerID", "trackerId"}) {
        const auto it = snapshot.find(key);
        if (it == snapshot.end()) {
            continue;
        }
        const auto id = it->is_number() ? tessely::JsonNumberToU32(*it) : std::nullopt;
        if (!id) {
            Abandon(std::string("a snapshot's ") + key + " is not a tracker id");
        }
        if (*id != 0) {
            return *id;
        }
    }
    return 0;
}

// Entry for a snapshot whose frame is not among the event's frames; nothing
// (logged) when it has no coord. A value of the wrong type throws.
std::optional<json> SnapshotEntry(const json &snapshot, uint32_t tid, const json &attrMap, uint64_t frameTime) {
    const auto coordIt = snapshot.find("coord");
    if (coordIt == snapshot.end() || coordIt->is_null()) {
        VX_LOG_WARN("No coord in thumbnail data at {}, skipping...", frameTime);
        return std::nullopt;
    }
    VX_LOG_INFO("Found coord in thumbnail data {}", JsonTextPrefix(*coordIt));
    // Only the first four entries are read.
    if (!coordIt->is_array() || std::any_of(coordIt->begin(), coordIt->begin() + std::min<std::ptrdiff_t>(4, coordIt->size()),
                                            [](const json &v) { return !v.is_number(); })) {
        Abandon("a snapshot's coord is not a list of numbers");
    }
    const auto coord = tessely::JsonToCoord(*coordIt);
    if (!coord) {
        VX_LOG_WARN("Thumbnail coord at {} holds fewer than four numbers, skipping...", frameTime);
        return std::nullopt;
    }
    int32_t confidence = 0;
    // The first non-null of confidenceLevel and confidence wins; get<double> throws on a
    // non-number, which abandons the message.
    for (const char *key : {"confidenceLevel", "confidence"}) {
        const auto it = snapshot.find(key);
        if (it != snapshot.end() && !it->is_null()) {
            confidence = TruncToInt(it->get<double>());
            break;
        }
    }
    return json{{"coord",
                 {TruncToInt((*coord)[0]), TruncToInt((*coord)[1]), TruncToInt((*coord)[2]),
                  TruncToInt((*coord)[3])}},
                {"name", snapshot.value("keenSightSnapshotName", std::string())},
                {"trackerID", tid},
                {"trackerId", tid},
                {"objectType", snapshot.value("keenSightSnapshotType", std::string("none"))},
                {"confidence", confidence},
                {"attributes", AttributesFor(attrMap, tid)}};
}

}  // namespace

json CleanAttributes(const json &attributes) {
    if (attributes.is_null()) {
        return nullptr;
    }
    json copy = attributes;
    if (!copy.is_object()) {
        return copy;
    }
    // Keys are removed and nulls dropped only at the top level; a non-object value is returned
    // unchanged.
    for (const char *key : {"faceEmbed", "zone", "line", "namesTopK", "topKCandidate", "personEmbedFromCamera"}) {
        copy.erase(key);
    }
    for (auto it = copy.begin(); it != copy.end();) {
        it = it->is_null() ? copy.erase(it) : std::next(it);
    }
    return copy;
}

json EventHandler::VxObjectToJson(const VxObject &object) {
    // The box goes through squeezeRect against a 1000 by 1000 rectangle before truncation.
    const cv::Rect2f box = optiva::squeezeRect(object.box, cv::Rect2f(0, 0, 1000, 1000));
    return json{{"coord", {TruncToInt(box.x), TruncToInt(box.y), TruncToInt(box.width), TruncToInt(box.height)}},
                {"name", object.identity ? object.identity->subject_name : std::string()},
                {"trackerID", object.trackerID},
                {"trackerId", object.trackerID},
                {"objectType", TypeName(object.type)},
                {"confidence", TruncToInt(object.confidence)}};
}

std::vector<json> EventHandler::ReduceEventMeta(const std::vector<json> &meta) {
    const std::size_t n = meta.size();
    if (n <= kMaxMetaSamples) {
        return meta;
    }
    std::vector<json> out;
    out.reserve(kMaxMetaSamples);
    out.push_back(meta.front());
    // Example: n = 29 gives step 2, so the kept indices are 0, 2, 4 up to 26, and then 28. The
    // first and last are always kept.
    const double step = static_cast<double>(n - 1) / static_cast<double>(kMaxMetaSamples - 1);
    for (std::size_t i = 1; i + 1 < kMaxMetaSamples; ++i) {
        const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
        // The min keeps floating rounding from stepping past the end.
        out.push_back(meta[std::min(index, n - 1)]);
    }
    out.push_back(meta.back());
    return out;
}

const json *EventHandler::AiMetadata(const std::string &eventId) const {
    const auto it = aiMetadata.find(eventId);
    return it != aiMetadata.end() ? &it->second : nullptr;
}

bool EventHandler::ParseEventJSON(const std::string &name, const json &body) {
    // Only the KeenSight event is handled; other names return false.
    if (name != QMX::kEventKeenSight) {
        return false;
    }
    // An exception from Abandon, OptionalUnsigned or JSON access drops the message, but state
    // changed before the throw, such as a recorded frame, is kept.
    try {
        return ProcessKeenSight(body);
    } catch (const std::exception &e) {
        VX_LOG_WARN("Event message abandoned: {}", TextPrefix(e.what()));
        return false;
    }
}

void EventHandler::NoteEventSeen(const std::string &eventId) {
    // Only a new event id can evict, and finding the oldest is a linear scan over the open events.
    if (lastSeen.count(eventId) == 0 && lastSeen.size() >= limits.maxOpenEvents && !lastSeen.empty()) {
        // Make room by forgetting the event that has been silent longest.
        auto oldest = lastSeen.begin();
        for (auto it = lastSeen.begin(); it != lastSeen.end(); ++it) {
            if (it->second < oldest->second) {
                oldest = it;
            }
        }
        VX_LOG_WARN("Event {} forgotten: {} events are open", TextPrefix(oldest->first), lastSeen.size());
        // A copy of the id is passed because ForgetEvent erases the entry it came from.
        ForgetEvent(std::string(oldest->first));
    }
    // SweepSilentEvents compares this stamp against the current time.
    lastSeen[eventId] = NowMs();
}

void EventHandler::ForgetEvent(const std::string &eventId) {
    eventPayloads.erase(eventId);
    aiMetadata.erase(eventId);
    aiConfidences.erase(eventId);
    lastSeen.erase(eventId);
}

void EventHandler::SweepSilentEvents() {
    const uint64_t silence = static_cast<uint64_t>(limits.eventSilence.count());
    for (auto it = lastSeen.begin(); it != lastSeen.end();) {
        const uint64_t now = NowMs();
        // A stamp in the future or within the silence window is kept. The iterator moves on before
        // ForgetEvent erases its entry, so it stays valid.
        if (now > it->second && now - it->second > silence) {
            const std::string eventId = it->first;
            ++it;
            ForgetEvent(eventId);
        } else {
            ++it;
        }
    }
}

void EventHandler::GatherAiMetadata(const std::string &eventId, const FrameData &frame) {
    // On first use for an event, the metadata lists are created and its per-tracker confidences
    // reset.
    auto meta = aiMetadata.find(eventId);
    if (meta == aiMetadata.end()) {
        meta = aiMetadata.emplace(eventId, json{{"personMeta", json::array()}, {"vehicleMeta", json::array()}}).first;
        aiConfidences[eventId].clear();
    }
    auto &confidences = aiConfidences[eventId];
    // One candidate sample per kind for this frame; each holds only the objects that pass the
    // confidence rules below.
    json person{{"ts", frame.clockWall}, {"roi", json::array()}};
    json vehicle{{"ts", frame.clockWall}, {"roi", json::array()}};
    for (const auto &object : frame.objects) {
        const int32_t c = TruncToInt(object.confidence);
        // Best confidence so far per tracker id, starting at 0 and shared by both kinds.
        int32_t &stored = confidences.emplace(std::to_string(object.trackerID), 0).first->second;
        // A person is kept only when it beats the stored value. Example: stored 60 skips a new 60
        // and keeps 61.
        if (object.type == VxObjectType::person && c > stored) {
            stored = c;
            person["roi"].push_back(AiEntry(object));
        } else if (object.type == VxObjectType::vehicle && static_cast<int64_t>(stored) <= int64_t{c} + 4) {
            stored = c;
            vehicle["roi"].push_back(AiEntry(object));
        }
    }
    for (auto [key, item] : {std::make_pair("personMeta", &person), std::make_pair("vehicleMeta", &vehicle)}) {
        if ((*item)["roi"].empty()) {
            continue;
        }
        json &list = meta->second[key];
        // Each list stops at maxFramesPerEvent samples; later samples are dropped, not rotated.
        if (list.size() >= limits.maxFramesPerEvent) {
            VX_LOG_DEBUG("Event {}: {} full, frame {} not kept", TextPrefix(eventId), key, frame.clockWall);
            continue;
        }
        list.push_back(std::move(*item));
    }
}

bool EventHandler::ProcessKeenSight(const json &body) {
    // A missing id rejects the message before any state changes.
    const std::string cameraId = body.value(EventKeenSight::kCameraId, std::string());
    const std::string eventId = body.value(EventKeenSight::kEventId, std::string());
    if (cameraId.empty() || eventId.empty()) {
        return false;
    }
    FrameData frame;
    try {
        // A payload that does not parse as FrameData rejects the message before the event is
        // stamped seen.
        frame = body.at(EventKeenSight::kPayload).get<FrameData>();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Event payload parsing failed: {}", TextPrefix(e.what()));
        return false;
    }
    const json &payload = body.at(EventKeenSight::kPayload);
    const bool needAI = body.value(EventKeenSight::kNeedAI, false);
    NoteEventSeen(eventId);

    if (needAI) {
        GatherAiMetadata(eventId, frame);
    }

    auto record = eventPayloads.find(eventId);
    // The first message of an event sets its start to that frame's time; a later message may
    // override it from the start field.
    if (record == eventPayloads.end()) {
        EventPayloadData fresh;
        fresh.cameraId = cameraId;
        fresh.eventId = eventId;
        fresh.eventStart = frame.clockWall;
        record = eventPayloads.emplace(eventId, std::move(fresh)).first;
    }
    // Frames past maxFramesPerEvent are ignored, and the warning is logged once, when the limit is
    // reached.
    if (record->second.frames.size() < limits.maxFramesPerEvent) {
        record->second.AddFrameData(frame);
        if (record->second.frames.size() == limits.maxFramesPerEvent) {
            VX_LOG_WARN("Event {} reached {} frames; later frames are not kept", TextPrefix(eventId),
                        limits.maxFramesPerEvent);
        }
    }

    json attrMap = nullptr;
    // A tracker attribute map under either spelling triggers key-moment selection and the requests
    // below; without one, the message only adds a frame.
    for (const char *key : {"trackerIDAttrMap", "trackerIdAttrMap"}) {
        const auto it = payload.find(key);
        if (it != payload.end() && !it->is_null()) {
            attrMap = *it;
            break;
        }
    }
    if (attrMap.is_null()) {
        SweepSilentEvents();
        return true;
    }
    // A non-null map of another type abandons the message after its frame was recorded.
    if (!attrMap.is_object()) {
        throw std::invalid_argument("the tracker attribute map is not an object");
    }

    EventPayloadData &event = record->second;
    // The end defaults to this frame's time; explicit start and end fields in the body override
    // it.
    event.eventEnd = frame.clockWall;
    if (const auto start = OptionalUnsigned(body, EventKeenSight::kEventStart)) {
        event.eventStart = *start;
    }
    if (const auto end = OptionalUnsigned(body, EventKeenSight::kEventEnd)) {
        event.eventEnd = *end;
    }
    // Selection works on a copy, so moving the start below leaves the stored event unchanged.
    EventPayloadData copy = event;

    uint64_t d = copy.eventEnd - copy.eventStart;
    // Example: start 0 and end 900000 with the first frame at 850000 give d = 50000, so 2 key
    // moments are wanted instead of 5.
    if (d > kLongEventMs && !copy.frames.empty()) {
        copy.eventStart = copy.frames.front().clockWall;
        d = copy.eventEnd - copy.eventStart;
    }
    EventKeyMoments keyMoments;
    // On failure the event stays stored, so a later message carrying an attribute map can try
    // again.
    if (!tessely::FrameSelector(FramesWanted(d)).ChooseKeyMomentFrames(copy, keyMoments)) {
        VX_LOG_WARN("Frame select failed");
        SweepSilentEvents();
        return true;
    }

    json req = keyMoments;
    req[EventKeenSight::kCameraId] = cameraId;
    req[EventKeenSight::kEventId] = eventId;
    req["thumbnailMs"] = json::array();
    // Maps each frame time to its index; when times repeat, the last frame wins.
    std::unordered_map<uint64_t, std::size_t> index;
    for (std::size_t i = 0; i < copy.frames.size(); ++i) {
        index[copy.frames[i].clockWall] = i;
    }
    json thumbnailMeta = json::array();

    const auto snapshots = payload.find("keenSightSnapshots");
    if (snapshots != payload.end() && !snapshots->is_null()) {
        if (!snapshots->is_array()) {
            throw std::invalid_argument("keenSightSnapshots is not a list");
        }
        // Reverification request built alongside: only snapshots with a non-empty
        // reVerificationSnapshotPath and at least one ROI enter it, with path, meta and time at
        // matching positions.
        json rv{{EventKeenSight::kCameraId, cameraId},
                {EventKeenSight::kEventId, eventId},
                {"imgPath", json::array()},
                {"thumbnailMeta", json::array()},
                {"thumbnailMs", json::array()}};
        for (const json &snapshot : *snapshots) {
            // A snapshot of the wrong type abandons the whole message: no
            // request goes out, and the event waits for a readable one.
            if (!snapshot.is_object()) {
                Abandon("a snapshot is not an object");
            }
            const uint64_t ts = SnapshotTime(snapshot);
            const uint32_t tid = SnapshotTrackerId(snapshot);
            // Every snapshot's time enters thumbnailMs even when no ROI is found, while
            // thumbnailMeta gets only entries that have one.
            req["thumbnailMs"].push_back(ts);
            json item{{"ts", ts}, {"roi", json::array()}};
            if (const auto found = index.find(ts); found != index.end()) {
                // A matching frame contributes every object that carries the snapshot's tracker
                // id.
                for (const auto &object : copy.frames[found->second].objects) {
                    if (object.trackerID == tid) {
                        item["roi"].push_back(ObjectEntry(object, attrMap));
                    }
                }
            } else {
                VX_LOG_WARN("Snapshot time {} not found in event frame data", ts);
                // Otherwise the entry is built from the snapshot's own coord, name, type and
                // confidence.
                if (auto entry = SnapshotEntry(snapshot, tid, attrMap, frame.clockWall)) {
                    item["roi"].push_back(std::move(*entry));
                }
            }
            if (item["roi"].empty()) {
                continue;
            }
            const auto path = snapshot.find("reVerificationSnapshotPath");
            if (path != snapshot.end() && !path->empty()) {
                rv["imgPath"].push_back(*path);
                rv["thumbnailMeta"].push_back(item);
                rv["thumbnailMs"].push_back(ts);
            }
            thumbnailMeta.push_back(std::move(item));
        }
        if (!rv["imgPath"].empty()) {
            // Sent before the frame-selection request, and only when at least one snapshot
            // qualified.
            SendRequest(QMX::kEventReverification, rv.dump());
        }
    }
    req["thumbnailMeta"] = std::move(thumbnailMeta);

    json roiMeta = json::array();
    // Each selected key time gets an entry, with an empty ROI list when that time is not among the
    // kept frames.
    for (const uint64_t t : keyMoments.keyMeta) {
        json item{{"ts", t}, {"roi", json::array()}};
        if (const auto found = index.find(t); found != index.end()) {
            for (const auto &object : copy.frames[found->second].objects) {
                item["roi"].push_back(ObjectEntry(object, attrMap));
            }
        } else {
            VX_LOG_WARN("Key time {} not found in event frame data", t);
        }
        roiMeta.push_back(std::move(item));
    }
    req[EventKeenSight::kRoIMeta] = std::move(roiMeta);

    if (!needAI) {
        SendRequest(QMX::kEventFrameSelection, req.dump());
    } else {
        // Person samples are reduced to at most 15, and the map's top-level faceEmbed is attached
        // only when person samples exist.
        if (const auto meta = aiMetadata.find(eventId); meta != aiMetadata.end()) {
            const json &persons = meta->second["personMeta"];
            if (!persons.empty()) {
                req[EventKeenSight::kPersonMeta] = ReduceEventMeta(persons.get<std::vector<json>>());
                if (const auto faces = attrMap.find("faceEmbed"); faces != attrMap.end()) {
                    req[EventKeenSight::kFaceMeta] = *faces;
                }
            }
            const json &vehicles = meta->second["vehicleMeta"];
            if (!vehicles.empty()) {
                req[EventKeenSight::kVehicleMeta] = ReduceEventMeta(vehicles.get<std::vector<json>>());
            }
        }
        // AI state is cleared whether or not any was gathered, so the next message with this id
        // starts a fresh collection.
        aiMetadata.erase(eventId);
        aiConfidences.erase(eventId);
        SendRequest(QMX::kEventFrameSelectionAI, req.dump());
    }
    // The frames go once the request is sent; lastSeen keeps the id until a sweep removes it or it
    // is seen again.
    eventPayloads.erase(eventId);
    // Sweeps run only at the end of accepted messages, so silent events are forgotten only while
    // messages keep arriving.
    SweepSilentEvents();
    return true;
}

}  // namespace qelt::vexa

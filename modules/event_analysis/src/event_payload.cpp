/*
 * Reads event frames from JSON and writes key moments back. from_json checks clockWall, then reads
 * each descriptor through ReadDescriptor into a scratch object list and scratch zone and line
 * maps, and copies them into the frame only after every descriptor has been read. A throw
 * therefore leaves the frame's objects, zones and lines untouched, though clockWall is already set
 * by then. The number helpers turn JSON numbers into clocks, ids and box coordinates, and return
 * nothing where no conversion is defined.
 */
#include "qelt/tessely/event_payload.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace qelt {
namespace tessely {

using nlohmann::json;

namespace {

[[noreturn]] void Refuse(const std::string &reason) {
    throw std::invalid_argument(reason);
}

// Tracker ids come as texts or numbers; texts read their leading digits the
// way std::stoull does (no digits, or past 64 bits, throws). Other values give 0.
uint32_t ReadTrackerId(const json &value) {
    if (value.is_string()) {
        // std::stoull takes the leading digits, so "12abc" gives 12; the 64-bit result keeps its
        // low 32 bits, so "4294967297" gives 1.
        return static_cast<uint32_t>(std::stoull(value.get_ref<const std::string &>(), nullptr, 10));
    }
    if (value.is_number()) {
        // Numbers go through JsonNumberToU32, so integers wrap modulo 2^32; only floats that no
        // 64-bit integer holds are refused.
        const auto id = JsonNumberToU32(value);
        if (!id) {
            Refuse("trackerID out of range");
        }
        return *id;
    }
    return 0u;
}

// Every item must be a number, wrapped to 32 bits. An empty list gives an empty id list, which
// still puts the tracker in a zone or on a line for FrameStats.
std::vector<uint32_t> ReadIdList(const json &value, const char *key) {
    if (!value.is_array()) {
        Refuse(std::string(key) + " is not a list of numbers");
    }
    std::vector<uint32_t> ids;
    ids.reserve(value.size());
    for (const auto &item : value) {
        const auto id = item.is_number() ? JsonNumberToU32(item) : std::nullopt;
        if (!id) {
            Refuse(std::string(key) + " is not a list of numbers");
        }
        ids.push_back(*id);
    }
    return ids;
}

float ReadConfidence(const json &desc) {
    // confidenceLevel wins when both keys are present; a present value that is not a number throws
    // from get<float>.
    for (const char *key : {"confidenceLevel", "confidence"}) {
        const auto it = desc.find(key);
        if (it != desc.end()) {
            return it->get<float>();
        }
    }
    return 0.0f;
}

// Reads one descriptor into the frame being built; throws on anything the
// frame cannot use, which fails the whole frame.
void ReadDescriptor(const json &desc, std::vector<VxObject> &objects, FrameData &frame) {
    if (!desc.is_object()) {
        Refuse("descriptor is not an object");
    }
    VxObject object;
    const auto type = desc.find("objectType");
    if (type == desc.end() || !type->is_string()) {
        Refuse("descriptor without an objectType text");
    }
    // An objectType text that is not in the table becomes VxObjectType::none instead of failing
    // the descriptor.
    const auto known = optiva::s_StringToVxObjectType.find(type->get_ref<const std::string &>());
    object.type = known != optiva::s_StringToVxObjectType.end() ? known->second : VxObjectType::none;
    object.confidence = ReadConfidence(desc);

    // trackerID is preferred to id; with neither, the object keeps its default-constructed
    // trackerID.
    if (const auto it = desc.find("trackerID"); it != desc.end()) {
        object.trackerID = ReadTrackerId(*it);
    } else if (const auto id = desc.find("id"); id != desc.end()) {
        object.trackerID = ReadTrackerId(*id);
    }

    const auto coordIt = desc.find("coord");
    if (coordIt == desc.end()) {
        Refuse("descriptor without coord");
    }
    const auto coord = JsonToCoord(*coordIt);
    if (!coord) {
        Refuse("coord is not a list of four numbers");
    }
    // The four numbers become x, y, width and height of the box; entries past the fourth are
    // ignored.
    object.box = cv::Rect2f(static_cast<float>((*coord)[0]), static_cast<float>((*coord)[1]),
                            static_cast<float>((*coord)[2]), static_cast<float>((*coord)[3]));

    // A null name counts as no name; a name that is not text throws from get<std::string>.
    if (const auto name = desc.find("name"); name != desc.end() && !name->is_null()) {
        auto identity = std::make_shared<optiva::ObjectIDs>();
        identity->subject_name = name->get<std::string>();
        object.identity = std::move(identity);
    }
    // Zone and line lists are keyed by this id, so a later descriptor with the same id overwrites
    // an earlier one's lists.
    const uint32_t trackerId = object.trackerID;
    objects.push_back(std::move(object));
    for (auto [key, target] : {std::make_pair("zones", &frame.zones), std::make_pair("lines", &frame.lines)}) {
        const auto it = desc.find(key);
        if (it != desc.end() && !it->is_null()) {
            (*target)[trackerId] = ReadIdList(*it, key);
        }
    }
}

}  // namespace

// Collects every object type seen across the event, then stores a copy of the frame; frames stay
// in call order, not time order.
void EventPayloadData::AddFrameData(const FrameData &frame) {
    for (const auto &object : frame.objects) {
        objectTypes.insert(object.type);
    }
    frames.push_back(frame);
}

std::optional<uint64_t> JsonToUnsigned(const json &value) {
    // Unsigned and non-negative signed integers pass unchanged. Floats in (-1, 2^64) are
    // truncated, so -0.5 gives 0 and 3.9 gives 3; NaN fails both comparisons and gives nothing.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        return v >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d > -1.0 && d < 18446744073709551616.0) {
            return static_cast<uint64_t>(d);
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> JsonNumberToU32(const json &value) {
    // Integer casts wrap: 4294967298 gives 2, and -1 gives 4294967295.
    if (value.is_number_unsigned()) {
        return static_cast<uint32_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<uint32_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        // Through a 64-bit integer, so negatives wrap as integers do; values
        // no 64-bit integer holds have no defined conversion.
        const double d = value.get<double>();
        // For example -1.5 truncates to -1 and wraps to 4294967295, and 4294967296.7 takes the
        // second branch and gives 0; NaN passes neither test.
        if (d > -9223372036854775808.0 && d < 0.0) {
            return static_cast<uint32_t>(static_cast<int64_t>(d));
        }
        if (d >= 0.0 && d < 18446744073709551616.0) {
            return static_cast<uint32_t>(static_cast<uint64_t>(d));
        }
    }
    return std::nullopt;
}

std::optional<std::array<double, 4>> JsonToCoord(const json &value) {
    // Only the first four entries are checked, so a fifth entry that is not a number is accepted.
    if (!value.is_array() || value.size() < 4) {
        return std::nullopt;
    }
    std::array<double, 4> coord{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number()) {
            return std::nullopt;
        }
        coord[i] = value[i].get<double>();
    }
    return coord;
}

void from_json(const json &j, FrameData &frame) {
    // at() throws when clockWall is absent; a present value JsonToUnsigned cannot convert is
    // refused. clockWall is stored before descriptors are looked at, so a later failure still
    // leaves it set.
    const auto clock = JsonToUnsigned(j.at("clockWall"));
    if (!clock) {
        Refuse("clockWall is not an unsigned number");
    }
    frame.clockWall = *clock;
    const auto descriptors = j.find("descriptors");
    // Without descriptors the frame has no objects, but zone and line entries already in frame are
    // kept.
    if (descriptors == j.end()) {
        frame.objects.clear();
        return;
    }
    if (!descriptors->is_array()) {
        Refuse("descriptors is not a list");
    }
    // Built aside: a descriptor that cannot be read fails the frame as a whole.
    std::vector<VxObject> objects;
    objects.reserve(descriptors->size());
    FrameData read;
    for (const auto &desc : *descriptors) {
        ReadDescriptor(desc, objects, read);
    }
    frame.objects = std::move(objects);
    // Merged, not replaced: frame entries for tracker ids this JSON does not mention stay.
    for (auto &[trackerId, ids] : read.zones) {
        frame.zones[trackerId] = std::move(ids);
    }
    for (auto &[trackerId, ids] : read.lines) {
        frame.lines[trackerId] = std::move(ids);
    }
}

void to_json(json &j, const EventKeyMoments &moments) {
    // keyMeta becomes a JSON array of numbers.
    j = json{{"startTime", moments.startTime}, {"endTime", moments.endTime}, {"keyMeta", moments.keyMeta}};
}

}  // namespace tessely
}  // namespace qelt

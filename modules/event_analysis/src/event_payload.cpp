#include "qelt/tessely/event_payload.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "qelt/common/logging.h"

namespace qelt {
namespace tessely {

using nlohmann::json;

namespace {

// Tracker ids come as texts or numbers; texts read their leading digits.
// Nothing when the value cannot be one.
std::optional<uint32_t> ReadTrackerId(const json &value) {
    if (value.is_string()) {
        // std::stoull's rules: leading blanks and digits; no digits or out of range throws.
        return static_cast<uint32_t>(std::stoull(value.get_ref<const std::string &>(), nullptr, 10));
    }
    if (value.is_number_unsigned()) {
        return static_cast<uint32_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<uint32_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(d > -1.0 && d < 4294967296.0)) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(d);
    }
    return 0u;
}

std::optional<std::vector<uint32_t>> ReadIdList(const json &value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<uint32_t> ids;
    ids.reserve(value.size());
    for (const auto &item : value) {
        const auto id = JsonToUnsigned(item);
        if (!id || *id > std::numeric_limits<uint32_t>::max()) {
            return std::nullopt;
        }
        ids.push_back(static_cast<uint32_t>(*id));
    }
    return ids;
}

float ReadConfidence(const json &desc) {
    for (const char *key : {"confidenceLevel", "confidence"}) {
        const auto it = desc.find(key);
        if (it != desc.end()) {
            return it->get<float>();
        }
    }
    return 0.0f;
}

struct Descriptor {
    VxObject object;
    std::optional<std::vector<uint32_t>> zones;
    std::optional<std::vector<uint32_t>> lines;
};

// Reads one descriptor; the reason when it cannot be used.
std::optional<std::string> ReadDescriptor(const json &desc, Descriptor &out) {
    if (!desc.is_object()) {
        return "descriptor is not an object";
    }
    const auto type = desc.find("objectType");
    if (type == desc.end() || !type->is_string()) {
        return "no objectType text";
    }
    const auto known = optiva::s_StringToVxObjectType.find(type->get_ref<const std::string &>());
    out.object.type = known != optiva::s_StringToVxObjectType.end() ? known->second : VxObjectType::none;
    out.object.confidence = ReadConfidence(desc);

    std::optional<uint32_t> trackerId = 0u;
    if (const auto it = desc.find("trackerID"); it != desc.end()) {
        trackerId = ReadTrackerId(*it);
    } else if (const auto id = desc.find("id"); id != desc.end()) {
        trackerId = ReadTrackerId(*id);
    }
    if (!trackerId) {
        return "tracker id out of range";
    }
    out.object.trackerID = *trackerId;

    const auto coordIt = desc.find("coord");
    if (coordIt == desc.end()) {
        return "no coord";
    }
    const auto coord = JsonToCoord(*coordIt);
    if (!coord) {
        return "coord holds fewer than four numbers";
    }
    out.object.box = cv::Rect2f(static_cast<float>((*coord)[0]), static_cast<float>((*coord)[1]),
                                static_cast<float>((*coord)[2]), static_cast<float>((*coord)[3]));

    if (const auto name = desc.find("name"); name != desc.end() && !name->is_null()) {
        if (!name->is_string()) {
            return "name is not a text";
        }
        auto identity = std::make_shared<optiva::ObjectIDs>();
        identity->subject_name = name->get<std::string>();
        out.object.identity = std::move(identity);
    }
    for (auto [key, target] : {std::make_pair("zones", &out.zones), std::make_pair("lines", &out.lines)}) {
        const auto it = desc.find(key);
        if (it == desc.end() || it->is_null()) {
            continue;
        }
        *target = ReadIdList(*it);
        if (!*target) {
            return std::string(key) + " is not a list of ids";
        }
    }
    return std::nullopt;
}

}  // namespace

void EventPayloadData::AddFrameData(const FrameData &frame) {
    for (const auto &object : frame.objects) {
        objectTypes.insert(object.type);
    }
    frames.push_back(frame);
}

std::optional<uint64_t> JsonToUnsigned(const json &value) {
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

std::optional<std::array<double, 4>> JsonToCoord(const json &value) {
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
    const auto clock = JsonToUnsigned(j.at("clockWall"));
    if (!clock) {
        throw std::invalid_argument("clockWall is not an unsigned number");
    }
    frame.clockWall = *clock;
    const auto descriptors = j.find("descriptors");
    if (descriptors == j.end()) {
        frame.objects.clear();
        return;
    }
    if (!descriptors->is_array()) {
        throw std::invalid_argument("descriptors is not a list");
    }
    std::vector<VxObject> objects;
    objects.reserve(descriptors->size());
    for (const auto &desc : *descriptors) {
        Descriptor read;
        std::optional<std::string> problem;
        try {
            problem = ReadDescriptor(desc, read);
        } catch (const std::exception &e) {
            problem = e.what();
        }
        if (problem) {
            VX_LOG_WARN("Descriptor skipped in frame {}: {}", frame.clockWall, *problem);
            continue;
        }
        if (read.zones) {
            frame.zones[read.object.trackerID] = std::move(*read.zones);
        }
        if (read.lines) {
            frame.lines[read.object.trackerID] = std::move(*read.lines);
        }
        objects.push_back(std::move(read.object));
    }
    frame.objects = std::move(objects);
}

void to_json(json &j, const EventKeyMoments &moments) {
    j = json{{"startTime", moments.startTime}, {"endTime", moments.endTime}, {"keyMeta", moments.keyMeta}};
}

}  // namespace tessely
}  // namespace qelt

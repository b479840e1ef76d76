// One detection event as the event channel gathers it, frame by frame, and
// the key moments chosen for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/optiva/vx_records.h"

namespace qelt {
namespace tessely {

using optiva::VxObject;
using optiva::VxObjectType;

// One analysed frame of an event.
struct FrameData {
    uint64_t clockWall = 0;  // wall-clock milliseconds since the Unix epoch
    std::vector<VxObject> objects;
    std::unordered_map<uint32_t, std::vector<uint32_t>> zones;  // tracker id -> zone ids
    std::unordered_map<uint32_t, std::vector<uint32_t>> lines;  // tracker id -> line ids
};

// Attributes wanted for one tracked object.
struct ObjAttrs {
    std::string name;
    // Each table: attribute name -> (wanted value text, confidence).
    std::vector<std::unordered_map<std::string, std::pair<std::string, float>>> attrs;
};

struct EventPayloadData {
    std::string cameraId;
    std::string eventId;
    uint64_t eventStart = 0;
    uint64_t eventEnd = 0;
    std::set<VxObjectType> objectTypes;
    std::vector<FrameData> frames;
    std::unordered_map<std::string, ObjAttrs> objAttrs;  // keyed by tracker id as decimal text

    void AddFrameData(const FrameData &frame);
};

struct EventKeyMoments {
    uint64_t startTime = 0;
    uint64_t endTime = 0;
    std::vector<uint64_t> keyMeta;
};

// Reads one frame from event JSON. A missing or unreadable "clockWall",
// "descriptors" that is not a list, or any descriptor that cannot be read
// (no "objectType" text, no "coord" of four numbers, a "trackerID" text
// without leading digits, a value of the wrong type) throws a JSON library
// exception, std::invalid_argument or std::out_of_range: the frame is read
// whole or not at all.
void from_json(const nlohmann::json &j, FrameData &frame);

void to_json(nlohmann::json &j, const EventKeyMoments &moments);

// A JSON number as a non-negative integer (fractions truncated); nothing for
// other values, negative numbers and numbers beyond 64 bits.
std::optional<uint64_t> JsonToUnsigned(const nlohmann::json &value);

// A JSON number as an unsigned 32-bit value: integers wrap modulo 2^32,
// floats are truncated toward zero first; nothing for other values and for
// floats outside the 64-bit integer range.
std::optional<uint32_t> JsonNumberToU32(const nlohmann::json &value);

// The first four numbers of a "coord" list; nothing when it is no list, has
// fewer than four entries or one of them is not a number.
std::optional<std::array<double, 4>> JsonToCoord(const nlohmann::json &value);

}  // namespace tessely
}  // namespace qelt

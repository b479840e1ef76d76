// Per-frame summary of an event's objects, queried by the key-moment choice.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "qelt/tessely/event_payload.h"

namespace qelt {
namespace tessely {

using ObjAttrsMap = std::unordered_map<std::string, ObjAttrs>;

// Summary of one object in one frame, built by FrameStats from a VxObject and the event's wanted
// attributes; the queries filter and add up these briefs.
struct FrameObjBrief {
    VxObjectType type = VxObjectType::none;
    uint32_t trackerId = 0;
    float confidence = 0.0f;
    // Wanted attributes the object shows: "name" or the attribute kind -> confidence.
    std::unordered_map<std::string, float> matchedAttrs;
    bool isStationary = false;
    // True when the frame's zones or lines map has a key for this tracker id, whatever ids the
    // list holds.
    bool inZoneOrLine = false;

    FrameObjBrief() = default;
    FrameObjBrief(const VxObject &object, const ObjAttrsMap &objAttrs, bool inZoneOrLine);
};

// Filters shared by every query: an absent optional lets every object pass.
class FrameStats {
public:
    using TypeFilter = std::optional<std::set<VxObjectType>>;
    using FlagFilter = std::optional<bool>;
    using TrackerIds = std::set<uint32_t>;

    // The frame's clockWall; the selector treats it as the frame's identity, so frames sharing a
    // time count as chosen together.
    uint64_t timestamp = 0;
    // One brief per tracker id; objects flagged excluded are left out, and a later object of the
    // same id replaces an earlier one.
    std::unordered_map<uint32_t, FrameObjBrief> objBriefs;

    FrameStats() = default;
    FrameStats(const FrameData &frame, const ObjAttrsMap &objAttrs);

    // Distinct types of the passing objects; this query takes no type filter.
    std::set<VxObjectType> GetObjTypes(FlagFilter inZoneOrLine, FlagFilter isStationary,
                                       const TrackerIds &excludedTrackerIds) const;
    uint64_t GetObjCount(const TypeFilter &types, FlagFilter inZoneOrLine, FlagFilter isStationary,
                         const TrackerIds &excludedTrackerIds) const;
    uint64_t GetMatchedAttrCount(const TypeFilter &types, FlagFilter inZoneOrLine, FlagFilter isStationary,
                                 const TrackerIds &excludedTrackerIds) const;
    float GetObjConfSum(const TypeFilter &types, FlagFilter inZoneOrLine, FlagFilter isStationary,
                        const TrackerIds &excludedTrackerIds) const;
    TrackerIds GetTrackerIDs(const TypeFilter &types, FlagFilter inZoneOrLine, FlagFilter isStationary,
                             const TrackerIds &excludedTrackerIds) const;

private:
    // Calls fn for each brief whose tracker id is not excluded and which passes every present
    // filter; each public query goes through it.
    template <typename Fn>
    void ForEachPassing(const TypeFilter &types, FlagFilter inZoneOrLine, FlagFilter isStationary,
                        const TrackerIds &excludedTrackerIds, Fn &&fn) const;
};

}  // namespace tessely
}  // namespace qelt

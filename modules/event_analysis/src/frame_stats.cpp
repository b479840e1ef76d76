/*
 * Builds per-frame object summaries and answers the selector's counting queries. The FrameStats
 * constructor makes one FrameObjBrief per non-excluded tracker id and records whether the frame
 * lists that id in zones or lines. The brief's constructor records which of the tracker's wanted
 * attributes the object's detected values match. Each query walks the briefs through
 * ForEachPassing with the same exclusion and filter rules and differs only in what it accumulates.
 */
#include "qelt/tessely/frame_stats.h"

#include <string>
#include <variant>

namespace qelt {
namespace tessely {

namespace {

// Null when the table has no entry for the key.
template <typename Key>
const std::string *NameIn(const std::map<Key, std::string> &table, Key key) {
    const auto it = table.find(key);
    return it != table.end() ? &it->second : nullptr;
}

// The attribute's value as text, or null when it has no name.
const std::string *ValueText(const optiva::AttrValue &value) {
    // Bool and colour values are turned into their table names so they can be compared with the
    // wanted value text; an alternative that is neither these nor a string gives null.
    if (const auto *b = std::get_if<optiva::AttrBool>(&value)) {
        return NameIn(optiva::s_AttrBoolToString, *b);
    }
    if (const auto *c = std::get_if<optiva::AttrColor>(&value)) {
        return NameIn(optiva::s_AttrColorToString, *c);
    }
    return std::get_if<std::string>(&value);
}

}  // namespace

FrameObjBrief::FrameObjBrief(const VxObject &object, const ObjAttrsMap &objAttrs, bool inZoneOrLine)
    : type(object.type),
      trackerId(object.trackerID),
      confidence(object.confidence),
      isStationary(object.stationary),
      inZoneOrLine(inZoneOrLine) {
    // Wanted attributes are keyed by tracker id as decimal text, so id 42 looks up "42"; a tracker
    // with no entry matches nothing.
    const auto record = objAttrs.find(std::to_string(trackerId));
    if (record == objAttrs.end()) {
        return;
    }
    const ObjAttrs &wanted = record->second;
    const auto &identity = object.identity;
    // The name matches only when it is non-empty, equals the wanted name and topk has an entry;
    // the first topk entry's score becomes the match's confidence.
    if (identity && !identity->subject_name.empty() && !identity->topk.empty() &&
        identity->subject_name == wanted.name) {
        matchedAttrs["name"] = identity->topk.front().score;
    }
    if (!object.attributes) {
        return;
    }
    for (const auto &[kind, attribute] : *object.attributes) {
        // Attribute kinds with no name in the table cannot be matched and are skipped.
        const std::string *name = NameIn(optiva::s_ObjectAttributeToString, kind);
        if (name == nullptr) {
            continue;
        }
        // Only the first table that names this attribute is consulted.
        for (const auto &table : wanted.attrs) {
            const auto entry = table.find(*name);
            if (entry == table.end()) {
                continue;
            }
            const std::string *text = ValueText(attribute.primary.value);
            // Exact, case-sensitive text comparison; the confidence stored with the wanted value
            // is not used here.
            if (text != nullptr && *text == entry->second.first) {
                // The detector's score for the primary value is recorded as the match's
                // confidence.
                matchedAttrs[*name] = attribute.primary.score;
            }
            break;
        }
    }
}

FrameStats::FrameStats(const FrameData &frame, const ObjAttrsMap &objAttrs) : timestamp(frame.clockWall) {
    for (const auto &object : frame.objects) {
        if (object.excluded) {
            continue;
        }
        // Only the presence of the key counts, not the ids it lists.
        const bool inZoneOrLine = frame.zones.count(object.trackerID) != 0 || frame.lines.count(object.trackerID) != 0;
        // A later object of the same tracker id replaces the earlier one.
        objBriefs[object.trackerID] = FrameObjBrief(object, objAttrs, inZoneOrLine);
    }
}

template <typename Fn>
void FrameStats::ForEachPassing(const TypeFilter &types, FlagFilter inZoneOrLine, FlagFilter isStationary,
                                const TrackerIds &excludedTrackerIds, Fn &&fn) const {
    // Excluded ids are checked first; each present filter must then equal the brief's value, so
    // isStationary false keeps only moving objects.
    for (const auto &[trackerId, brief] : objBriefs) {
        if (excludedTrackerIds.count(trackerId) != 0) {
            continue;
        }
        if (types && types->count(brief.type) == 0) {
            continue;
        }
        if (inZoneOrLine && *inZoneOrLine != brief.inZoneOrLine) {
            continue;
        }
        if (isStationary && *isStationary != brief.isStationary) {
            continue;
        }
        fn(brief);
    }
}

std::set<VxObjectType> FrameStats::GetObjTypes(FlagFilter inZoneOrLine, FlagFilter isStationary,
                                               const TrackerIds &excludedTrackerIds) const {
    std::set<VxObjectType> out;
    ForEachPassing(std::nullopt, inZoneOrLine, isStationary, excludedTrackerIds,
                   [&](const FrameObjBrief &b) { out.insert(b.type); });
    return out;
}

uint64_t FrameStats::GetObjCount(const TypeFilter &types, FlagFilter inZoneOrLine, FlagFilter isStationary,
                                 const TrackerIds &excludedTrackerIds) const {
    uint64_t count = 0;
    ForEachPassing(types, inZoneOrLine, isStationary, excludedTrackerIds, [&](const FrameObjBrief &) { ++count; });
    return count;
}

uint64_t FrameStats::GetMatchedAttrCount(const TypeFilter &types, FlagFilter inZoneOrLine, FlagFilter isStationary,
                                         const TrackerIds &excludedTrackerIds) const {
    uint64_t count = 0;
    ForEachPassing(types, inZoneOrLine, isStationary, excludedTrackerIds,
                   [&](const FrameObjBrief &b) { count += b.matchedAttrs.size(); });
    return count;
}

float FrameStats::GetObjConfSum(const TypeFilter &types, FlagFilter inZoneOrLine, FlagFilter isStationary,
                                const TrackerIds &excludedTrackerIds) const {
    float sum = 0.0f;
    // Summed in the map's iteration order.
    ForEachPassing(types, inZoneOrLine, isStationary, excludedTrackerIds,
                   [&](const FrameObjBrief &b) { sum += b.confidence; });
    return sum;
}

FrameStats::TrackerIds FrameStats::GetTrackerIDs(const TypeFilter &types, FlagFilter inZoneOrLine,
                                                 FlagFilter isStationary,
                                                 const TrackerIds &excludedTrackerIds) const {
    TrackerIds out;
    ForEachPassing(types, inZoneOrLine, isStationary, excludedTrackerIds,
                   [&](const FrameObjBrief &b) { out.insert(b.trackerId); });
    return out;
}

}  // namespace tessely
}  // namespace qelt

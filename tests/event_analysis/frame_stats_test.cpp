/*
 * Checks FrameStats, which reduces one FrameData to one brief per tracker id. It answers counts,
 * confidence sums, class sets and tracker id lists under filters on class, zone membership,
 * stationarity and excluded ids. A nullopt filter lets every brief through, while an empty class
 * set lets none through. Wanted names and attributes come from an ObjAttrsMap keyed by the tracker
 * id as text.
 */
#include "qelt/tessely/frame_stats.h"

#include <gtest/gtest.h>

#include "frame_fixtures.h"

namespace {

using namespace qelt::tessely;
using namespace fixtures;
using qelt::optiva::AttrColor;
using qelt::optiva::ObjectAttrType;

// Excludes no tracker.
const std::set<uint32_t> kNone;

TEST(FrameStats, EmptyFrameAnswersEmptyValues) {
    // The timestamp comes from clockWall even when there are no objects.
    const FrameStats stats(Frame(7, {}), {});
    EXPECT_EQ(stats.timestamp, 7u);
    EXPECT_EQ(stats.GetObjCount(std::nullopt, std::nullopt, std::nullopt, kNone), 0u);
    EXPECT_EQ(stats.GetMatchedAttrCount(std::nullopt, std::nullopt, std::nullopt, kNone), 0u);
    EXPECT_EQ(stats.GetObjConfSum(std::nullopt, std::nullopt, std::nullopt, kNone), 0.0f);
    EXPECT_TRUE(stats.GetObjTypes(std::nullopt, std::nullopt, kNone).empty());
    EXPECT_TRUE(stats.GetTrackerIDs(std::nullopt, std::nullopt, std::nullopt, kNone).empty());
}

TEST(FrameStats, BuildsOneBriefPerTracker) {
    FrameData frame = Frame(1, {{1, VxObjectType::person, 10}, {1, VxObjectType::car, 30},
                                {2, VxObjectType::person, 5, false, false, true}, {3, VxObjectType::bus, 1, false}});
    frame.lines[3] = {9};
    const FrameStats stats(frame, {});
    // The later object of tracker 1 wins; the skipped one is not counted.
    ASSERT_EQ(stats.objBriefs.size(), 2u);
    EXPECT_EQ(stats.objBriefs.at(1).type, VxObjectType::car);
    EXPECT_EQ(stats.objBriefs.at(1).confidence, 30.0f);
    // Being on a line counts as in a zone.
    EXPECT_TRUE(stats.objBriefs.at(3).inZoneOrLine);
    EXPECT_EQ(stats.GetObjCount(std::nullopt, std::nullopt, std::nullopt, kNone), 2u);
}

TEST(FrameStats, FiltersCombine) {
    // Trackers: 1 is a person of 10 moving in a zone, 2 a person of 20 stationary in a zone, 3 a
    // car of 40 outside, and 4 a car of 80 moving in a zone.
    const FrameStats stats(Frame(1, {{1, VxObjectType::person, 10, true, false},
                                     {2, VxObjectType::person, 20, true, true},
                                     {3, VxObjectType::car, 40, false, false},
                                     {4, VxObjectType::car, 80, true, false}}),
                           {});
    using Types = FrameStats::TypeFilter;
    struct Case {
        const char *name;
        Types types;
        std::optional<bool> inZone;
        std::optional<bool> stationary;
        std::set<uint32_t> excluded;
        uint64_t count;
        float confSum;
    };
    // Traces: moving in zone keeps 1 and 4, 10 + 80 = 90; outside zones keeps 3, 40; persons keeps
    // 1 and 2, 10 + 20 = 30; excluding 1 and 4 leaves 20 + 40 = 60; no filter sums all four to
    // 150.
    const std::vector<Case> cases = {
        {"no filter", std::nullopt, std::nullopt, std::nullopt, {}, 4, 150},
        {"moving in zone", std::nullopt, true, false, {}, 2, 90},
        {"outside zones", std::nullopt, false, std::nullopt, {}, 1, 40},
        {"persons", Types{{VxObjectType::person}}, std::nullopt, std::nullopt, {}, 2, 30},
        {"empty class set", Types{std::set<VxObjectType>{}}, std::nullopt, std::nullopt, {}, 0, 0},
        {"excluded ids", std::nullopt, std::nullopt, std::nullopt, {1, 4}, 2, 60},
        {"everything excluded", std::nullopt, std::nullopt, std::nullopt, {1, 2, 3, 4}, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stats.GetObjCount(c.types, c.inZone, c.stationary, c.excluded), c.count) << c.name;
        EXPECT_FLOAT_EQ(stats.GetObjConfSum(c.types, c.inZone, c.stationary, c.excluded), c.confSum) << c.name;
        EXPECT_EQ(stats.GetTrackerIDs(c.types, c.inZone, c.stationary, c.excluded).size(), c.count) << c.name;
    }
    // GetObjTypes has no class filter; in zone and moving keeps trackers 1 and 4, and excluding 4
    // leaves only the person.
    EXPECT_EQ(stats.GetObjTypes(true, false, kNone), (std::set<VxObjectType>{VxObjectType::person, VxObjectType::car}));
    EXPECT_EQ(stats.GetObjTypes(true, false, {4}), (std::set<VxObjectType>{VxObjectType::person}));
}

TEST(FrameStats, MatchesWantedNameAndAttributes) {
    FrameData frame = Frame(1, {{5}, {6}});
    auto &named = frame.objects[0];
    named.identity = std::make_shared<qelt::optiva::ObjectIDs>();
    named.identity->subject_name = "alice";
    named.identity->topk = {{"alice", 0.8f}, {"bob", 0.5f}};
    named.attributes = std::make_shared<qelt::optiva::AttributeMap>();
    (*named.attributes)[ObjectAttrType::color].primary = {AttrColor::red, 0.7f};
    (*named.attributes)[ObjectAttrType::hat].primary = {std::string("cap"), 0.6f};
    // Tracker 6 shares tracker 5's attribute map but has no identity.
    frame.objects[1].attributes = named.attributes;

    ObjAttrsMap wanted;
    wanted["5"].name = "alice";
    // attrs is a list of tables, each mapping an attribute name to a wanted value and a number.
    wanted["5"].attrs = {{{"hat", {"cap", 0.1f}}}, {{"color", {"red", 0.2f}}}};
    // Tracker 6: the first table naming "color" wants blue, so red does not match there.
    wanted["6"].name = "alice";
    wanted["6"].attrs = {{{"color", {"blue", 0.2f}}}, {{"color", {"red", 0.2f}}}};

    const FrameStats stats(frame, wanted);
    const auto &five = stats.objBriefs.at(5).matchedAttrs;
    // Each match records the object's own score, not the wanted number: the name takes alice's
    // topk 0.8, color 0.7 and hat 0.6.
    EXPECT_EQ(five.size(), 3u);
    EXPECT_FLOAT_EQ(five.at("name"), 0.8f);
    EXPECT_FLOAT_EQ(five.at("color"), 0.7f);
    EXPECT_FLOAT_EQ(five.at("hat"), 0.6f);
    // No identity on tracker 6, and no color match.
    EXPECT_TRUE(stats.objBriefs.at(6).matchedAttrs.empty());
    // Only tracker 5 contributes, with its three matches.
    EXPECT_EQ(stats.GetMatchedAttrCount(std::nullopt, std::nullopt, std::nullopt, kNone), 3u);
    // Without wanted records nothing matches.
    EXPECT_EQ(FrameStats(frame, {}).GetMatchedAttrCount(std::nullopt, std::nullopt, std::nullopt, kNone), 0u);
}

}  // namespace

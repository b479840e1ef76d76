/*
 * Runs FrameSelector::ChooseKeyMomentFrames on small events built from fixture frames. It checks
 * which frame times are picked for a target count, that they come back in ascending order, and
 * what breaks ties between otherwise equal frames. Every call goes through Choose, which also
 * checks that the event's start and end are copied into the output.
 */
#include "qelt/tessely/frame_selector.h"

#include <gtest/gtest.h>

#include "frame_fixtures.h"

namespace {

using namespace qelt::tessely;
using namespace fixtures;

// Fixed id and span 100 to 900; frames are added in the given order, not sorted.
EventPayloadData Event(std::vector<FrameData> frames) {
    EventPayloadData event;
    event.eventId = "e";
    event.eventStart = 100;
    event.eventEnd = 900;
    for (auto &f : frames) {
        event.AddFrameData(f);
    }
    return event;
}

std::vector<uint64_t> Choose(unsigned long target, const EventPayloadData &event) {
    EventKeyMoments out;
    // Seeded with a value that no case expects, so a result appended to old content would fail the
    // comparison.
    out.keyMeta = {12345};
    EXPECT_TRUE(FrameSelector(target).ChooseKeyMomentFrames(event, out));
    EXPECT_EQ(out.startTime, 100u);
    EXPECT_EQ(out.endTime, 900u);
    return out.keyMeta;
}

TEST(FrameSelector, Cases) {
    using VT = VxObjectType;
    std::vector<FrameData> sameObject;
    for (uint64_t t = 1; t <= 10; ++t) {
        sameObject.push_back(Frame(t * 100, {{7}}));
    }
    struct Case {
        const char *name;
        unsigned long target;
        std::vector<FrameData> frames;
        std::vector<uint64_t> expected;
    };
    // In "two frames" the frames arrive out of time order yet come back sorted; a frame at time 0
    // empties the result even though a later frame qualifies; frames with no zone members, or
    // holding only stationary objects, are not picked here.
    const std::vector<Case> cases = {
        {"two frames, target 3", 3, {Frame(2000, {{2}}), Frame(1000, {{1}})}, {1000, 2000}},
        {"one object throughout: last frame, then nothing", 5, sameObject, {1000}},
        {"count, then classes, then count again", 2,
         {Frame(1000, {{1}}), Frame(2000, {{2}, {3}}), Frame(3000, {{4}, {5, VT::car}})},
         {2000, 3000}},
        {"nothing in zones", 3, {Frame(1000, {{1, VT::person, 50, false}}), Frame(2000, {{2, VT::car, 50, false}})},
         {}},
        {"stationary objects do not interest", 2, {Frame(1000, {{1, VT::person, 50, true, true}})}, {}},
        {"target above frame count", 5, {Frame(1000, {{1}}), Frame(2000, {{2}})}, {1000, 2000}},
        {"same time twice is chosen once", 3, {Frame(1000, {{1}}), Frame(1000, {{2}})}, {1000}},
        {"more objects outside zones break a tie", 1,
         {Frame(1000, {{1}, {8, VT::car, 50, false}}), Frame(2000, {{2}})},
         {1000}},
        {"confidence sum breaks a tie", 1,
         {Frame(1000, {{1, VT::person, 90}}), Frame(2000, {{2, VT::person, 40}})},
         {1000}},
        {"tie down to a zero confidence sum picks nothing", 1,
         {Frame(1000, {{1, VT::person, 0}}), Frame(2000, {{2, VT::person, 0}})},
         {}},
        {"empty event", 2, {}, {}},
        {"frame at time 0 ends the choice", 2, {Frame(0, {{1}, {2}}), Frame(500, {{3}})}, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Choose(c.target, Event(c.frames)), c.expected) << c.name;
    }
}

TEST(FrameSelector, WantedAttributesBreakATie) {
    EventPayloadData event = Event({Frame(1000, {{1}}), Frame(2000, {{2}})});
    auto &object = event.frames[0].objects[0];
    object.identity = std::make_shared<qelt::optiva::ObjectIDs>();
    object.identity->subject_name = "alice";
    object.identity->topk = {{"alice", 0.9f}};
    // Tracker 1's identity names alice, matching the wanted name under key "1", which gives the
    // earlier frame a matched attribute.
    event.objAttrs["1"].name = "alice";
    // Without the match the later frame would win the tie.
    EXPECT_EQ(Choose(1, event), std::vector<uint64_t>{1000});
}

}  // namespace

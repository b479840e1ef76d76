/*
 * Checks how JSON text becomes a FrameData through the nlohmann conversion. clockWall gives the
 * frame time and each descriptor gives one object. Names become the object's identity, and zones
 * and lines fill the frame's per-tracker maps. A malformed clockWall, a malformed descriptors
 * value or any single malformed descriptor makes the whole conversion throw. The last two tests
 * cover EventPayloadData::AddFrameData, which stores a frame and gathers its object classes, and
 * the compact JSON written for EventKeyMoments.
 */
#include "qelt/tessely/event_payload.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace qelt::tessely;
using qelt::optiva::VxObjectType;

// Parses and then converts; a syntax error and a failed conversion both surface as exceptions,
// which is all EXPECT_ANY_THROW needs.
FrameData ReadFrame(const std::string &text) {
    return json::parse(text).get<FrameData>();
}

TEST(FrameFromJson, FrameWithoutDescriptorsHasNoObjects) {
    // A missing descriptors key and an empty array read the same way, as no objects.
    for (const char *text : {R"({"clockWall": 5})", R"({"clockWall": 5, "descriptors": []})"}) {
        const FrameData frame = ReadFrame(text);
        EXPECT_EQ(frame.clockWall, 5u) << text;
        EXPECT_TRUE(frame.objects.empty()) << text;
    }
}

TEST(FrameFromJson, UnreadableFrameThrows) {
    // Refused in turn: no clockWall, clockWall as a string, a negative clockWall, descriptors as
    // an object, and a top-level array.
    for (const char *text : {R"({})", R"({"clockWall": "5"})", R"({"clockWall": -1})",
                             R"({"clockWall": 5, "descriptors": {}})", R"([])"}) {
        EXPECT_ANY_THROW(ReadFrame(text)) << text;
    }
}

TEST(FrameFromJson, ReadsDescriptorFields) {
    struct Case {
        const char *descriptor;
        VxObjectType type;
        float confidence;
        uint32_t trackerId;
    };
    // Traces: "17abc" reads its leading digits as 17; confidenceLevel 70 wins over confidence 20;
    // id 9 is used when trackerID is absent, but trackerID 9.7 outranks id 3 and is cut to 9; a
    // boolean or null trackerID gives 0 without falling back to id; -3.5 is cut to -3 and wraps to
    // 2^32 - 3 = 4294967293; 4294967297 is 2^32 + 1 and wraps to 1; confidence true reads as 1; an
    // unknown class reads as none.
    const std::vector<Case> cases = {
        {R"({"objectType":"person","trackerID":"17","coord":[1,2,3,4]})", VxObjectType::person, 0, 17},
        {R"({"objectType":"car","trackerID":17,"coord":[1,2,3,4]})", VxObjectType::car, 0, 17},
        {R"({"objectType":"car","trackerID":"17abc","coord":[1,2,3,4]})", VxObjectType::car, 0, 17},
        {R"({"objectType":"person","confidenceLevel":70,"confidence":20,"coord":[1,2,3,4]})", VxObjectType::person,
         70, 0},
        {R"({"objectType":"person","confidence":20.5,"coord":[1,2,3,4]})", VxObjectType::person, 20.5f, 0},
        {R"({"objectType":"person","id":9,"coord":[1,2,3,4]})", VxObjectType::person, 0, 9},
        {R"({"objectType":"person","trackerID":9.7,"id":3,"coord":[1,2,3,4]})", VxObjectType::person, 0, 9},
        {R"({"objectType":"person","trackerID":true,"coord":[1,2,3,4]})", VxObjectType::person, 0, 0},
        {R"({"objectType":"person","trackerID":null,"id":3,"coord":[1,2,3,4]})", VxObjectType::person, 0, 0},
        // Numbers are kept in 32 bits: integers wrap, floats are cut toward zero first.
        {R"({"objectType":"person","trackerID":-3.5,"coord":[1,2,3,4]})", VxObjectType::person, 0, 4294967293u},
        {R"({"objectType":"person","trackerID":4294967297,"coord":[1,2,3,4]})", VxObjectType::person, 0, 1},
        {R"({"objectType":"person","confidence":true,"coord":[1,2,3,4]})", VxObjectType::person, 1, 0},
        {R"({"objectType":"spaceship","coord":[1,2,3,4,5]})", VxObjectType::none, 0, 0},
    };
    for (const auto &c : cases) {
        // Each descriptor is wrapped as the only entry of a frame with clockWall 1.
        const FrameData frame = ReadFrame(std::string(R"({"clockWall":1,"descriptors":[)") + c.descriptor + "]}");
        ASSERT_EQ(frame.objects.size(), 1u) << c.descriptor;
        const auto &o = frame.objects[0];
        EXPECT_EQ(o.type, c.type) << c.descriptor;
        EXPECT_FLOAT_EQ(o.confidence, c.confidence) << c.descriptor;
        EXPECT_EQ(o.trackerID, c.trackerId) << c.descriptor;
        // Every case has coord [1,2,3,4], so each must give this box; the five-number coord of the
        // unknown class is accepted with the same box.
        EXPECT_EQ(o.box, cv::Rect2f(1, 2, 3, 4)) << c.descriptor;
        // No descriptor here carries a name, so none gets an identity, and none sets stationary or
        // attributes.
        EXPECT_FALSE(o.identity) << c.descriptor;
        EXPECT_FALSE(o.stationary);
        EXPECT_FALSE(o.attributes);
    }
}

TEST(FrameFromJson, NamesZonesAndLines) {
    // Tracker 1 appears in the first and third descriptors, each with its own zone list.
    const FrameData frame = ReadFrame(R"({"clockWall":1,"descriptors":[
        {"objectType":"person","trackerID":1,"coord":[0,0,1,1],"name":"alice","zones":[3,4]},
        {"objectType":"person","trackerID":2,"coord":[0,0,1,1],"name":null,"lines":[7]},
        {"objectType":"person","trackerID":1,"coord":[0,0,1,1],"zones":[5],"lines":null}]})");
    ASSERT_EQ(frame.objects.size(), 3u);
    ASSERT_TRUE(frame.objects[0].identity);
    EXPECT_EQ(frame.objects[0].identity->subject_name, "alice");
    EXPECT_FALSE(frame.objects[1].identity);
    // A later descriptor of the same tracker replaces the zone list.
    EXPECT_EQ(frame.zones.at(1), std::vector<uint32_t>{5});
    EXPECT_EQ(frame.lines.at(2), std::vector<uint32_t>{7});
    // The maps are keyed by trackerID and get an entry only from a non-null list: tracker 2 gave
    // no zones, and tracker 1 gave only a null lines value.
    EXPECT_EQ(frame.zones.count(2), 0u);
    EXPECT_EQ(frame.lines.count(1), 0u);
}

TEST(FrameFromJson, OneBadDescriptorFailsTheWholeFrame) {
    // In order: no objectType, a numeric objectType, no coord, three coords, a non-numeric coord,
    // coord as an object, a trackerID string with no leading digits, one too long for any integer,
    // 1e300, a string confidence, a numeric name, zones as a string, lines holding a string, and a
    // descriptor that is not an object.
    const std::vector<std::string> bad = {
        R"({"trackerID":1,"coord":[0,0,1,1]})",
        R"({"objectType":5,"coord":[0,0,1,1]})",
        R"({"objectType":"person"})",
        R"({"objectType":"person","coord":[0,0,1]})",
        R"({"objectType":"person","coord":[0,0,1,"x"]})",
        R"({"objectType":"person","coord":{"x":1}})",
        R"({"objectType":"person","trackerID":"abc","coord":[0,0,1,1]})",
        R"({"objectType":"person","trackerID":"99999999999999999999999","coord":[0,0,1,1]})",
        R"({"objectType":"person","trackerID":1e300,"coord":[0,0,1,1]})",
        R"({"objectType":"person","confidence":"high","coord":[0,0,1,1]})",
        R"({"objectType":"person","name":7,"coord":[0,0,1,1]})",
        R"({"objectType":"person","trackerID":4,"zones":"all","coord":[0,0,1,1]})",
        R"({"objectType":"person","trackerID":4,"lines":["a"],"coord":[0,0,1,1]})",
        R"("person")",
    };
    const std::string good = R"({"objectType":"car","trackerID":8,"coord":[0,0,1,1],"zones":[1]})";
    for (const auto &desc : bad) {
        // Wherever it stands among good ones.
        EXPECT_ANY_THROW(ReadFrame(R"({"clockWall":1,"descriptors":[)" + desc + "," + good + "]}")) << desc;
        EXPECT_ANY_THROW(ReadFrame(R"({"clockWall":1,"descriptors":[)" + good + "," + desc + "]}")) << desc;
    }
    // The good descriptor alone reads, so each failure above comes from the bad one.
    const FrameData frame = ReadFrame(R"({"clockWall":1,"descriptors":[)" + good + "]}");
    ASSERT_EQ(frame.objects.size(), 1u);
    EXPECT_EQ(frame.zones.at(8), std::vector<uint32_t>{1});
}

TEST(EventPayloadData, AddFrameDataCollectsClasses) {
    FrameData frame = ReadFrame(R"({"clockWall":1,"descriptors":[
        {"objectType":"person","coord":[0,0,1,1]},{"objectType":"person","coord":[0,0,1,1]},
        {"objectType":"car","coord":[0,0,1,1]}]})");
    EventPayloadData event;
    event.AddFrameData(frame);
    // objectTypes is a set, so the two persons add one entry.
    EXPECT_EQ(event.objectTypes, (std::set<VxObjectType>{VxObjectType::person, VxObjectType::car}));
    ASSERT_EQ(event.frames.size(), 1u);
    EXPECT_EQ(event.frames[0].objects.size(), 3u);
}

TEST(EventKeyMoments, WritesCompactJson) {
    const EventKeyMoments moments{10, 20, {11, 15}};
    // dump() without an indent writes no whitespace, and nlohmann's default object keeps keys
    // sorted, so startTime comes last.
    EXPECT_EQ(json(moments).dump(), R"({"endTime":20,"keyMeta":[11,15],"startTime":10})");
}

}  // namespace

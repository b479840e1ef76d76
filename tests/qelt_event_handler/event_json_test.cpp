/*
 * Checks three static EventHandler helpers: how a detected object becomes JSON, which attribute
 * keys CleanAttributes strips, and how ReduceEventMeta thins a sample list to at most fifteen
 * entries.
 */
#include <gtest/gtest.h>

#include "qelt/event_handler/event_handler.h"

namespace {

using nlohmann::json;
using qelt::optiva::VxObject;
using qelt::optiva::VxObjectType;
using qelt::vexa::CleanAttributes;
using qelt::vexa::EventHandler;

TEST(VxObjectToJson, ClipsTruncatesAndNames) {
    struct Case {
        cv::Rect2f box;
        std::vector<int> coord;
    };
    // A negative x is clipped to 0, so the width shrinks from 50 to 40. A box starting at x 1200
    // collapses to zeros. Fractions are truncated, and the width is cut to 9 at the right edge.
    for (const Case &c : {Case{{-10, 20, 50, 30}, {0, 20, 40, 30}}, Case{{1200, 5, 10, 10}, {0, 0, 0, 0}},
                          Case{{990.7f, 10.9f, 50, 5.5f}, {990, 10, 9, 5}}}) {
        VxObject object;
        object.type = VxObjectType::licensePlate;
        // This value is above the signed 32-bit maximum, so a sign-wrapping conversion would fail
        // both tracker fields.
        object.trackerID = 4000000000u;
        object.confidence = 87.9f;
        object.box = c.box;
        const json j = EventHandler::VxObjectToJson(object);
        EXPECT_EQ(j["coord"], json(c.coord));
        EXPECT_EQ(j["name"], "");
        EXPECT_EQ(j["trackerID"], 4000000000u);
        EXPECT_EQ(j["trackerId"], 4000000000u);
        EXPECT_EQ(j["objectType"], "licensePlate");
        // 87.9 must give 87, so confidence is truncated, not rounded.
        EXPECT_EQ(j["confidence"], 87);
    }
    VxObject named;
    named.identity = std::make_shared<qelt::optiva::ObjectIDs>();
    named.identity->subject_name = "alice";
    // All fields keep their defaults except the identity name, and the dump lists keys in sorted
    // order.
    EXPECT_EQ(EventHandler::VxObjectToJson(named).dump(),
              R"({"confidence":0,"coord":[0,0,0,0],"name":"alice","objectType":"none","trackerID":0,"trackerId":0})");
}

// Bulky keys and null-valued members are removed from objects. A null input stays null, and arrays
// pass through with their nulls.
TEST(CleanAttributes, DropsBulkyKeysAndNulls) {
    EXPECT_EQ(CleanAttributes(json::parse(R"({"color": "red", "faceEmbed": [1], "hat": null})")),
              json::parse(R"({"color": "red"})"));
    EXPECT_EQ(CleanAttributes(json::parse(
                  R"({"zone":1,"line":2,"namesTopK":3,"topKCandidate":4,"personEmbedFromCamera":5,"age":30})")),
              json::parse(R"({"age":30})"));
    EXPECT_TRUE(CleanAttributes(nullptr).is_null());
    EXPECT_EQ(CleanAttributes(json::parse("[1,null]")), json::parse("[1,null]"));
}

TEST(ReduceEventMeta, KeepsAtMostFifteenSpreadSamples) {
    auto list = [](int n) {
        std::vector<json> v;
        for (int i = 0; i < n; ++i) {
            v.emplace_back(i);
        }
        return v;
    };
    auto indices = [](const std::vector<json> &v) {
        std::vector<int> out;
        for (const auto &j : v) {
            out.push_back(j.get<int>());
        }
        return out;
    };
    EXPECT_TRUE(EventHandler::ReduceEventMeta({}).empty());
    EXPECT_EQ(indices(EventHandler::ReduceEventMeta(list(15))), indices(list(15)));
    // Above fifteen entries, the first fourteen kept are evenly strided and the last entry closes
    // the list: 16 gives step 1 and skips 14, while 100 gives step 7 and ends with 99.
    EXPECT_EQ(indices(EventHandler::ReduceEventMeta(list(16))),
              (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15}));
    EXPECT_EQ(indices(EventHandler::ReduceEventMeta(list(100))),
              (std::vector<int>{0, 7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84, 91, 99}));
}

}  // namespace

/*
 * Drives the event handler's KeenSightTrack flow against the fixture's fake server: frames of one
 * eventId are gathered, and a frame whose payload carries trackerIDAttrMap completes the event and
 * sends a FrameSelection or FrameSelectionWithAIEnhance request, preceded by Reverification when
 * snapshots give image paths. Helpers build descriptor, payload and body JSON; FlowTest calls the
 * handler through OnLoop and reads the sent requests back after Flush, leaving out echo and flush
 * markers. Tests cover refused input, the number of key moments, AI metadata, snapshots, nesting
 * limits, and caps on how long and how many events stay open.
 */
#include <regex>
#include <thread>

#include "handler_fixture.h"

namespace {

using fixture::Encode;
using fixture::HandlerTest;
using fixture::Message;
using nlohmann::json;

// The tracker id goes as a string and the box's x is 100 + tid, so Desc(1) shows up as coord
// [101,200,30,60] in the requests; inZone only adds zones [1], and an out-of-zone descriptor is
// still listed in roiMeta.
json Desc(uint32_t tid, const std::string &type = "person", double confidence = 50, bool inZone = true) {
    json d{{"objectType", type}, {"trackerID", std::to_string(tid)}, {"confidence", confidence},
           {"coord", {100 + tid, 200, 30, 60}}};
    if (inZone) {
        d["zones"] = {1};
    }
    return d;
}

// clockWall becomes the frame's ts in roiMeta and its entry in keyMeta.
json Payload(uint64_t clockWall, json descriptors) {
    return json{{"clockWall", clockWall}, {"descriptors", std::move(descriptors)}};
}

json Body(const std::string &eventId, json payload, bool needAI = false) {
    return json{{"cameraId", "cam-1"}, {"eventId", eventId}, {"payload", std::move(payload)}, {"needAI", needAI}};
}

// Completes an event: the payload carries the tracker attribute map.
json Completing(const std::string &eventId, json payload, json attrMap = json::object(), bool needAI = false) {
    // Even an empty attribute map completes the event; only its presence counts.
    payload["trackerIDAttrMap"] = std::move(attrMap);
    return Body(eventId, std::move(payload), needAI);
}

class FlowTest : public HandlerTest {
protected:
    // Any name other than KeenSightTrack is refused.
    bool Parse(const json &body, const std::string &name = "KeenSightTrack") {
        return OnLoop([&] { return handler->ParseEventJSON(name, body); });
    }

    // Requests sent by the flow so far (echo and flush markers left out).
    std::vector<Message> Requests() {
        // Flushing first makes every frame the handler has sent arrive before they are read.
        Flush();
        std::vector<Message> out;
        for (auto &m : Received()) {
            const std::string action = m.header.value("action", "");
            if (action != "echo" && action != "flush") {
                out.push_back(std::move(m));
            }
        }
        return out;
    }

    // Returns null JSON when the event has no metadata, including after it was cleared or swept.
    json AiMeta(const std::string &eventId) {
        return OnLoop([&] {
            const json *meta = handler->AiMetadata(eventId);
            return meta != nullptr ? *meta : json();
        });
    }

    bool HasPayload(const std::string &eventId) {
        return OnLoop([&] { return handler->HasEventPayload(eventId); });
    }
    std::size_t OpenEvents() {
        return OnLoop([&] { return handler->OpenEventCount(); });
    }
};

TEST_F(FlowTest, RefusesWhatIsNotAKeenSightFrame) {
    // Each variation below breaks one rule, and none of them may open an event or send anything.
    const json good = Body("e1", Payload(1000, json::array({Desc(1)})));
    EXPECT_FALSE(Parse(good, "OtherEvent"));
    EXPECT_FALSE(Parse(good, ""));
    json noEvent = good;
    noEvent.erase("eventId");
    EXPECT_FALSE(Parse(noEvent));
    json emptyCamera = good;
    emptyCamera["cameraId"] = "";
    EXPECT_FALSE(Parse(emptyCamera));
    EXPECT_FALSE(Parse(json::array({1, 2})));
    // A payload without clockWall is refused.
    EXPECT_FALSE(Parse(Body("e1", json{{"descriptors", json::array()}})));
    json noPayload = good;
    noPayload.erase("payload");
    EXPECT_FALSE(Parse(noPayload));
    EXPECT_EQ(OpenEvents(), 0u);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(FlowTest, CompletedEventGetsAFrameSelectionRequest) {
    // Two frames are stored and no request goes out until the completing frame arrives.
    EXPECT_TRUE(Parse(Body("e1", Payload(1000, json::array({Desc(1), Desc(2, "car", 70, false)})))));
    EXPECT_TRUE(Parse(Body("e1", Payload(2000, json::array({Desc(3)})))));
    EXPECT_TRUE(HasPayload("e1"));
    EXPECT_TRUE(Requests().empty());

    // Only tracker 1 has an entry; its faceEmbed and null hat are dropped, leaving
    // {"color":"red"}, and trackers 2 and 3 get null attributes.
    const json attrMap = {{"1", {{"color", "red"}, {"faceEmbed", {1, 2}}, {"hat", nullptr}}}};
    // The completing frame has no descriptors: it sets endTime 3000 but adds no key moment, so
    // keyMeta stays [1000, 2000].
    EXPECT_TRUE(Parse(Completing("e1", Payload(3000, json::array()), attrMap)));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Message &req = requests[0];
    EXPECT_EQ(req.header["action"], "FrameSelection");
    // The regex pins the body members to alphabetical order.
    EXPECT_TRUE(std::regex_match(req.bodyText, std::regex(R"(\{"cameraId":.*,"endTime":.*,"eventId":.*,"keyMeta":.*,)"
                                                          R"("roiMeta":.*,"startTime":.*,"thumbnailMeta":.*,"thumbnailMs":.*\})")))
        << req.bodyText;
    EXPECT_EQ(req.body["cameraId"], "cam-1");
    EXPECT_EQ(req.body["eventId"], "e1");
    EXPECT_EQ(req.body["startTime"], 1000);
    EXPECT_EQ(req.body["endTime"], 3000);
    EXPECT_EQ(req.body["keyMeta"], json({1000, 2000}));
    EXPECT_EQ(req.body["thumbnailMeta"], json::array());
    EXPECT_EQ(req.body["thumbnailMs"], json::array());
    // Each roi entry carries the tracker id as a number under both trackerID and trackerId, plus
    // an empty name.
    const json expectedRoi = json::parse(R"([
        {"roi":[{"attributes":{"color":"red"},"confidence":50,"coord":[101,200,30,60],"name":"","objectType":"person","trackerID":1,"trackerId":1},
                {"attributes":null,"confidence":70,"coord":[102,200,30,60],"name":"","objectType":"car","trackerID":2,"trackerId":2}],
         "ts":1000},
        {"roi":[{"attributes":null,"confidence":50,"coord":[103,200,30,60],"name":"","objectType":"person","trackerID":3,"trackerId":3}],
         "ts":2000}])");
    EXPECT_EQ(req.body["roiMeta"], expectedRoi);
    // The record goes; the event's last-seen time stays until the sweep.
    EXPECT_FALSE(HasPayload("e1"));
    EXPECT_EQ(OpenEvents(), 1u);
}

TEST_F(FlowTest, EventLengthSetsTheNumberOfKeyMoments) {
    struct Case {
        uint64_t duration;
        std::size_t frames;
    };
    // Duration is eventEnd - eventStart: under 61000 ms gives 2 key moments, up to 180999 gives 3,
    // up to 240999 gives 4, and 241000 or more gives 5.
    const std::vector<Case> cases = {{60999, 2},  {61000, 3},  {180999, 3}, {181000, 4},
                                     {240999, 4}, {241000, 5}, {600000, 5}};
    int n = 0;
    for (const Case &c : cases) {
        const std::string id = "len-" + std::to_string(n++);
        // Six frames give more candidates than the most key moments asked for, so the count is
        // never limited by too few frames.
        for (uint32_t k = 1; k <= 6; ++k) {
            ASSERT_TRUE(Parse(Body(id, Payload(k * 1000, json::array({Desc(k)})))));
        }
        json last = Completing(id, Payload(7000, json::array()));
        last["eventStart"] = 10000;
        last["eventEnd"] = 10000 + c.duration;
        ASSERT_TRUE(Parse(last));
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(requests.back().body["keyMeta"].size(), c.frames) << c.duration;
        EXPECT_EQ(requests.back().body["startTime"], 10000);
    }
    // Longer than ten minutes: the first frame's time stands in for the start.
    for (uint32_t k = 0; k < 6; ++k) {
        ASSERT_TRUE(Parse(Body("long", Payload(900000 + k * 1000, json::array({Desc(k + 1)})))));
    }
    json last = Completing("long", Payload(1000000, json::array()));
    last["eventStart"] = 300000;
    last["eventEnd"] = 1000000;
    ASSERT_TRUE(Parse(last));
    const auto req = Requests().back().body;
    EXPECT_EQ(req["startTime"], 900000);
    EXPECT_EQ(req["endTime"], 1000000);
    EXPECT_EQ(req["keyMeta"].size(), 3u);
}

TEST_F(FlowTest, AiMetadataKeepsRisingConfidences) {
    struct Step {
        const char *type;
        uint32_t tid;
        double confidence;
        bool taken;
    };
    // Traced results: car is never gathered; person 80 repeated adds nothing while 81 does; for
    // vehicle, 77 is still taken after 80 but 72 is not.
    const std::vector<Step> steps = {{"person", 1, 80, true},  {"person", 1, 80, false}, {"person", 1, 81, true},
                                     {"vehicle", 2, 80, true}, {"vehicle", 2, 77, true}, {"vehicle", 2, 72, false},
                                     {"car", 3, 99, false}};
    uint64_t t = 1000;
    std::size_t persons = 0;
    std::size_t vehicles = 0;
    for (const Step &s : steps) {
        ASSERT_TRUE(Parse(Body("ai", Payload(t, json::array({Desc(s.tid, s.type, s.confidence)})), true)));
        persons += s.taken && std::string(s.type) == "person";
        vehicles += s.taken && std::string(s.type) == "vehicle";
        const json meta = AiMeta("ai");
        ASSERT_EQ(meta["personMeta"].size(), persons) << t;
        ASSERT_EQ(meta["vehicleMeta"].size(), vehicles) << t;
        t += 1000;
    }
    // The second person entry is the 81 frame at ts 3000, holding coord and ids but no confidence.
    EXPECT_EQ(AiMeta("ai")["personMeta"][1],
              json::parse(R"({"roi":[{"coord":[101,200,30,60],"objectType":"person","trackerID":1,"trackerId":1}],"ts":3000})"));

    // Completed without needAI: a plain request, and the gathered metadata stays.
    ASSERT_TRUE(Parse(Completing("ai", Payload(t, json::array()))));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header["action"], "FrameSelection");
    EXPECT_FALSE(requests[0].body.contains("personMeta"));
    EXPECT_FALSE(AiMeta("ai").is_null());
}

TEST_F(FlowTest, AiEventRequestCarriesReducedMetadata) {
    for (uint32_t k = 0; k < 20; ++k) {
        // Twenty person frames at ts 1000 to 2900 in steps of 100, with confidence rising by one
        // each time, so every one is taken.
        ASSERT_TRUE(Parse(Body("ai", Payload(1000 + k * 100, json::array({Desc(1, "person", 50 + k)})), true)));
    }
    EXPECT_EQ(AiMeta("ai")["personMeta"].size(), 20u);
    const json attrMap = {{"faceEmbed", {{{"embed", "a"}}, {{"embed", "b"}}}}};
    ASSERT_TRUE(Parse(Completing("ai", Payload(5000, json::array({Desc(2, "vehicle", 60)})), attrMap, true)));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header["action"], "FrameSelectionWithAIEnhance");
    const json &body = requests[0].body;
    // Reduction keeps 15 of the 20 entries, still spanning the first ts 1000 and the last ts 2900.
    EXPECT_EQ(body["personMeta"].size(), 15u);
    EXPECT_EQ(body["personMeta"][0]["ts"], 1000);
    EXPECT_EQ(body["personMeta"][14]["ts"], 2900);
    // The vehicle descriptor in the completing frame adds the only vehicle entry.
    EXPECT_EQ(body["vehicleMeta"].size(), 1u);
    // faceMeta is the attribute map's faceEmbed value passed on unchanged.
    EXPECT_EQ(body["faceMeta"], attrMap["faceEmbed"]);
    // Sending the AI request clears the event's metadata.
    EXPECT_TRUE(AiMeta("ai").is_null());
}

TEST_F(FlowTest, SnapshotsGiveThumbnailsAndReverification) {
    ASSERT_TRUE(Parse(Body("s", Payload(1000, json::array({Desc(1), Desc(2)})))));
    ASSERT_TRUE(Parse(Body("s", Payload(2000, json::array({Desc(3)})))));
    json payload = Payload(3000, json::array());
    // Paths: only non-empty strings go to imgPath, so a.jpg and b.jpg. A trackerID of 0 falls back
    // to trackerId 3. Snapshots without coord take their box from the stored frame at the same ts;
    // the one with coord builds its own, with 10.7 and 91.5 cut to 10 and 91; 6000 has no frame
    // and 7000 has a three-value coord, so both appear only in thumbnailMs.
    payload["keenSightSnapshots"] = json::parse(R"([
        {"clockBestWall":1000,"trackerID":1,"reVerificationSnapshotPath":"/img/a.jpg"},
        {"clockBestWall":2000,"trackerID":0,"trackerId":3,"reVerificationSnapshotPath":[]},
        {"clockBestWall":5000,"trackerID":9,"coord":[10.7,20,30,40],"confidence":91.5,
         "keenSightSnapshotName":"snap","keenSightSnapshotType":"person","reVerificationSnapshotPath":"/img/b.jpg"},
        {"clockBestWall":6000,"trackerID":4},
        {"clockBestWall":7000,"trackerID":5,"coord":[1,2,3]}])");
    ASSERT_TRUE(Parse(Completing("s", payload, {{"9", {{"age", 30}}}})));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);

    const json &rv = requests[0].body;
    // The Reverification request is sent before the FrameSelection request.
    EXPECT_EQ(requests[0].header["action"], "Reverification");
    EXPECT_EQ(rv["imgPath"], json({"/img/a.jpg", "/img/b.jpg"}));
    EXPECT_EQ(rv["thumbnailMs"], json({1000, 5000}));
    EXPECT_EQ(rv["thumbnailMeta"].size(), 2u);
    EXPECT_EQ(rv["cameraId"], "cam-1");

    const json &req = requests[1].body;
    EXPECT_EQ(requests[1].header["action"], "FrameSelection");
    EXPECT_EQ(req["thumbnailMs"], json({1000, 2000, 5000, 6000, 7000}));
    const json &thumbs = req["thumbnailMeta"];
    ASSERT_EQ(thumbs.size(), 3u);
    EXPECT_EQ(thumbs[0]["ts"], 1000);
    // Frame 1000 held trackers 1 and 2, but the thumbnail lists only the snapshot's tracker.
    ASSERT_EQ(thumbs[0]["roi"].size(), 1u);
    EXPECT_EQ(thumbs[0]["roi"][0]["trackerID"], 1);
    EXPECT_EQ(thumbs[1]["roi"][0]["trackerID"], 3);
    EXPECT_EQ(thumbs[2], json::parse(R"({"roi":[{"attributes":{"age":30},"confidence":91,"coord":[10,20,30,40],
        "name":"snap","objectType":"person","trackerID":9,"trackerId":9}],"ts":5000})"));
}

TEST_F(FlowTest, BadInputAbandonsOnlyThatMessage) {
    // One unreadable descriptor fails the frame: nothing of it is kept.
    json mixed = json::array({Desc(1), json{{"objectType", "person"}, {"coord", {1, 2, 3}}}, Desc(2)});
    // The middle descriptor lacks a trackerID and has three coords, so the whole frame fails and
    // no event opens.
    EXPECT_FALSE(Parse(Body("b", Payload(500, mixed))));
    json noDigits = Desc(3);
    noDigits["trackerID"] = "abc";
    EXPECT_FALSE(Parse(Body("b", Payload(600, json::array({noDigits})))));
    EXPECT_EQ(OpenEvents(), 0u);

    ASSERT_TRUE(Parse(Body("b", Payload(1000, json::array({Desc(1), Desc(2)})))));
    // A clockWall that is not a number is refused.
    EXPECT_FALSE(Parse(Body("b", json{{"clockWall", "soon"}})));
    // A wrongly typed attribute map abandons the message after its frame was added.
    json badMap = Body("b", Payload(2000, json::array({Desc(3)})));
    // The frame at 2000 is kept even though the message fails, which keyMeta [1000, 2000] below
    // confirms.
    badMap["payload"]["trackerIDAttrMap"] = json::array({1});
    EXPECT_FALSE(Parse(badMap));
    ASSERT_TRUE(Parse(Completing("b", Payload(3000, json::array()))));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body["keyMeta"], json({1000, 2000}));
    EXPECT_EQ(requests[0].body["roiMeta"][0]["roi"].size(), 2u);
}

TEST_F(FlowTest, WronglyTypedSnapshotsAbandonTheMessage) {
    // Each follows a snapshot that alone would ask for a re-verification.
    const std::vector<std::string> bad = {
        R"(5)",
        R"({"clockBestWall":"late","trackerID":1})",
        R"({"clockBestWall":-5,"trackerID":1})",
        R"({"clockBestWall":1000,"trackerID":"1"})",
        R"({"clockBestWall":1000,"trackerID":null})",
        R"({"clockBestWall":1000,"trackerID":0,"trackerId":{}})",
        R"({"clockBestWall":9000,"trackerID":1,"coord":"1,2,3,4"})",
        R"({"clockBestWall":9000,"trackerID":1,"coord":[1,"x",3,4]})",
        R"({"clockBestWall":9000,"trackerID":1,"coord":[1,2,3,4],"confidence":"high"})",
        R"({"clockBestWall":9000,"trackerID":1,"coord":[1,2,3,4],"confidenceLevel":[]})",
        R"({"clockBestWall":9000,"trackerID":1,"coord":[1,2,3,4],"keenSightSnapshotName":7})",
        R"({"clockBestWall":9000,"trackerID":1,"coord":[1,2,3,4],"keenSightSnapshotType":null})",
    };
    // The readable snapshot comes first, so each refusal is caused by the bad one after it.
    const json good = json::parse(R"({"clockBestWall":1000,"trackerID":1,"reVerificationSnapshotPath":"/img/a.jpg"})");
    int n = 0;
    for (const auto &snapshot : bad) {
        const std::string id = "snap-" + std::to_string(n++);
        ASSERT_TRUE(Parse(Body(id, Payload(1000, json::array({Desc(1)})))));
        json payload = Payload(2000, json::array());
        payload["keenSightSnapshots"] = json::array({good, json::parse(snapshot)});
        EXPECT_FALSE(Parse(Completing(id, payload))) << snapshot;
        // The event stays open for a readable completion.
        EXPECT_TRUE(HasPayload(id)) << snapshot;
    }
    EXPECT_TRUE(Requests().empty());

    json payload = Payload(3000, json::array());
    payload["keenSightSnapshots"] = json::array({good});
    // The event's only stored frame is at 1000, so thumbnailMs holds just 1000.
    ASSERT_TRUE(Parse(Completing("snap-0", payload)));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header["action"], "Reverification");
    EXPECT_EQ(requests[0].body["imgPath"], json({"/img/a.jpg"}));
    EXPECT_EQ(requests[1].header["action"], "FrameSelection");
    EXPECT_EQ(requests[1].body["eventId"], "snap-0");
    EXPECT_EQ(requests[1].body["thumbnailMs"], json({1000}));
}

TEST_F(FlowTest, DeeplyNestedMessagesAreRefusedAndTheChannelGoesOn) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string deep = nested(100000);
    const json eventHeader = {{"type", "event"}, {"name", "KeenSightTrack"}, {"id", "x"}};
    auto raw = [](const std::string &header, const std::string &body) {
        FrelkPtr msg = qelt::vexa::ComposeQMXMessage(header, body);
        // The raw bytes are built without parsing the JSON, which a 100000-deep text would
        // otherwise need.
        return std::string(reinterpret_cast<const char *>(frelk_data(msg.get())), frelk_size(msg.get()));
    };
    auto withMember = [](const json &body, const std::string &key, const std::string &valueText) {
        std::string text = body.dump();
        // Dropping the closing brace lets a member be appended as raw text that is never parsed
        // here.
        text.pop_back();
        return text + ",\"" + key + "\":" + valueText + "}";
    };
    const std::string echoId = Received().front().header["id"];

    server.Send(Encode(eventHeader, Body("open", Payload(1000, json::array({Desc(1)})))));
    // Each of these would otherwise be handled: a deep header, a deep error
    // response for the pending echo, a completion whose attributes (copied
    // into the request) nest 100,000 deep, a new event with one member just
    // past the limit.
    server.Send(raw(deep, "{}"));
    server.Send(raw(R"({"type":"response","id":")" + echoId + R"(","error":)" + deep + "}", "{}"));
    json completing = Completing("open", Payload(2000, json::array()));
    completing["payload"].erase("trackerIDAttrMap");
    json payloadText = completing["payload"];
    std::string payload = payloadText.dump();
    payload.pop_back();
    // The deep attribute map is inside the completion, so its refusal leaves "open" with its
    // stored frame.
    payload += ",\"trackerIDAttrMap\":{\"1\":" + deep + "}}";
    completing.erase("payload");
    server.Send(raw(eventHeader.dump(), withMember(completing, "payload", payload)));
    // Nesting 64 deep inside the body is refused; 63, sent below, is accepted.
    server.Send(raw(eventHeader.dump(), withMember(Body("past", Payload(1000, json::array({Desc(1)}))), "extra",
                                                   nested(64))));
    Flush();
    EXPECT_TRUE(HasPayload("open"));
    EXPECT_FALSE(HasPayload("past"));
    EXPECT_EQ(OpenEvents(), 1u);
    EXPECT_TRUE(Requests().empty());

    // At the limit the same channel still answers events.
    server.Send(raw(eventHeader.dump(), withMember(Body("at", Payload(1000, json::array({Desc(1)}))), "extra",
                                                   nested(63))));
    // The descriptor at 2000 gives the second key moment, so keyMeta is [1000, 2000].
    server.Send(Encode(eventHeader, Completing("open", Payload(2000, json::array({Desc(2)})))));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body["eventId"], "open");
    EXPECT_EQ(requests[0].body["keyMeta"], json({1000, 2000}));
    EXPECT_TRUE(HasPayload("at"));
}

TEST_F(FlowTest, SilentEventsAreForgotten) {
    qelt::vexa::EventHandlerLimits limits;
    limits.eventSilence = std::chrono::milliseconds(100);
    Start(limits);
    ASSERT_TRUE(Parse(Body("old", Payload(1000, json::array({Desc(1)})), true)));
    // 150 ms exceeds the 100 ms silence limit, so "old" and its AI metadata are gone by the time
    // "new" is handled.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(Parse(Body("new", Payload(2000, json::array({Desc(2)})))));
    EXPECT_FALSE(HasPayload("old"));
    EXPECT_TRUE(AiMeta("old").is_null());
    EXPECT_TRUE(HasPayload("new"));
    EXPECT_EQ(OpenEvents(), 1u);
}

TEST_F(FlowTest, EventStateIsCapped) {
    qelt::vexa::EventHandlerLimits limits;
    limits.maxFramesPerEvent = 3;
    limits.maxOpenEvents = 2;
    Start(limits);
    for (uint32_t k = 1; k <= 5; ++k) {
        // With at most 3 frames per event, the frames at 4000 and 5000 are dropped, leaving three
        // person entries.
        ASSERT_TRUE(Parse(Body("capped", Payload(k * 1000, json::array({Desc(k)})), true)));
    }
    EXPECT_EQ(AiMeta("capped")["personMeta"].size(), 3u);
    ASSERT_TRUE(Parse(Completing("capped", Payload(6000, json::array({Desc(6)})))));
    // Only the first three frames were kept.
    EXPECT_EQ(Requests().back().body["keyMeta"], json({2000, 3000}));

    for (const char *id : {"a", "b", "c"}) {
        // The pauses give distinct last-seen times. The completed "capped" still counts as open,
        // so "b" evicts it and "c" evicts "a", leaving "b" and "c".
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_TRUE(Parse(Body(id, Payload(1000, json::array({Desc(1)})))));
    }
    EXPECT_EQ(OpenEvents(), 2u);
    EXPECT_FALSE(HasPayload("a"));
    EXPECT_TRUE(HasPayload("b"));
    EXPECT_TRUE(HasPayload("c"));
}

TEST_F(FlowTest, EventsPushedByTheApplicationAreAnswered) {
    const json header = {{"type", "event"}, {"name", "KeenSightTrack"}, {"id", "x"}};
    server.Send(Encode(header, Body("p", Payload(1000, json::array({Desc(1)})))));
    // A header with no name is not handled as an event, so "q" never opens.
    server.Send(Encode({{"type", "event"}}, Body("q", Payload(1000, json::array({Desc(1)})))));
    server.Send(Encode(header, Completing("p", Payload(2000, json::array({Desc(2)})))));
    // Two frames are the opening echo and the one FrameSelection request.
    ASSERT_TRUE(server.WaitFrames(2));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body["eventId"], "p");
    EXPECT_EQ(requests[0].body["keyMeta"], json({1000, 2000}));
    // The event without a name was not processed.
    EXPECT_EQ(OpenEvents(), 1u);
}

}  // namespace

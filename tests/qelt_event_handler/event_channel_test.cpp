#include <regex>
#include <thread>

#include "handler_fixture.h"

namespace {

using fixture::Decode;
using fixture::Encode;
using fixture::HandlerTest;
using nlohmann::json;

json Response(const std::string &id, const json &error) {
    return json{{"type", "response"}, {"id", id}, {"error", error}};
}

TEST_F(HandlerTest, OpeningSendsOneEchoRequestKeptPending) {
    auto messages = ReceivedAtLeast(1);
    ASSERT_EQ(messages.size(), 1u);
    const auto &echo = messages[0];
    // The header keeps its field order; the echo body goes out as the constant text.
    const std::regex header(R"(\{"id":"[0-9a-f-]{36}","timestamp":\d+,"type":"request","action":"echo"\})");
    EXPECT_EQ(echo.header["type"], "request");
    EXPECT_EQ(echo.header["action"], "echo");
    EXPECT_EQ(echo.bodyText, "{\"event\": \"echo\"}");
    const std::string raw = server.Frames()[0].data;
    const std::string headText = raw.substr(8, (uint8_t(raw[4]) << 24) | (uint8_t(raw[5]) << 16) |
                                                   (uint8_t(raw[6]) << 8) | uint8_t(raw[7]));
    EXPECT_TRUE(std::regex_match(headText, header)) << headText;
    EXPECT_EQ(Pending(), std::vector<std::string>{echo.header["id"].get<std::string>()});
}

TEST_F(HandlerTest, ResponsesSettleOrResendPendingRequests) {
    const std::string echoId = ReceivedAtLeast(1)[0].header["id"];
    OnLoop([this] { return handler->SendRequest("probe", "{\"p\":\"100%s\"}"); });
    auto messages = ReceivedAtLeast(2);
    const std::string probeId = messages[1].header["id"];
    EXPECT_EQ(messages[1].bodyText, "{\"p\":\"100%s\"}");

    // Unknown ids change nothing, settled or not; a text frame is ignored.
    server.Send(Encode(Response("no-such-id", nullptr), json::object()));
    server.Send(Encode(Response("no-such-id", "boom"), json::object()));
    server.Send(Encode(Response(echoId, nullptr), json::object()), false);
    Flush();
    EXPECT_EQ(server.Frames().size(), 4u);  // echo, probe, marker twice
    EXPECT_EQ(Pending().size(), 3u);

    // An error response sends the very same bytes again and keeps the request.
    server.Send(Encode(Response(probeId, {{"code", 1}}), json::object()));
    ASSERT_TRUE(server.WaitFrames(5));
    EXPECT_EQ(server.Frames()[4].data, server.Frames()[1].data);
    server.Send(Encode(Response(probeId, "again"), json::object()));
    ASSERT_TRUE(server.WaitFrames(6));
    EXPECT_EQ(server.Frames()[5].data, server.Frames()[1].data);

    // A settling response removes exactly that entry; a missing "error" settles too.
    server.Send(Encode(Response(probeId, nullptr), json::object()));
    server.Send(Encode(json{{"type", "response"}, {"id", echoId}}, json::object()));
    // Responses without a usable id are dropped.
    server.Send(Encode(json{{"type", "response"}, {"id", 7}}, json::object()));
    server.Send(Encode(json{{"type", "response"}}, json::object()));
    Flush();
    EXPECT_EQ(server.Frames().size(), 8u);
    const auto pending = Pending();
    ASSERT_EQ(pending.size(), 2u);  // the two markers
    for (const auto &id : pending) {
        EXPECT_NE(id, probeId);
        EXPECT_NE(id, echoId);
    }
}

TEST_F(HandlerTest, ResendsAreLimited) {
    qelt::vexa::EventHandlerLimits limits;
    limits.maxResends = 2;
    Start(limits);
    const std::size_t before = server.Frames().size();
    const std::string echoId = Received().back().header["id"];
    for (int i = 0; i < 4; ++i) {
        server.Send(Encode(Response(echoId, "fail"), json::object()));
    }
    Flush();
    // Two resends, then the request is dropped; the marker follows.
    EXPECT_EQ(server.Frames().size(), before + 4);
    EXPECT_EQ(Pending().size(), 1u);
}

TEST_F(HandlerTest, PendingRequestsExpireAndAreCapped) {
    qelt::vexa::EventHandlerLimits limits;
    limits.maxPending = 3;
    Start(limits);  // with a time to live no run outlasts
    ReceivedAtLeast(1);
    for (int i = 0; i < 4; ++i) {
        OnLoop([this] { return handler->SendRequest("r", "{}"); });
    }
    EXPECT_EQ(Pending().size(), 3u);  // echo and first request gave way

    // Requests older than the time to live go when the next one is sent;
    // nothing else answers or sends meanwhile.
    limits.pendingTtl = std::chrono::milliseconds(200);
    Start(limits);
    const std::size_t frames = server.Frames().size();
    OnLoop([this] { return handler->SendRequest("r", "{}"); });
    std::this_thread::sleep_for(limits.pendingTtl);
    OnLoop([this] { return handler->SendRequest("late", "{}"); });
    const auto pending = Pending();
    ASSERT_EQ(pending.size(), 1u);
    const auto late = ReceivedAtLeast(frames + 2).back().header;
    EXPECT_EQ(late["action"], "late");
    EXPECT_EQ(late["id"], pending[0]);
}

TEST_F(HandlerTest, EachReconnectionSendsOneEchoWithoutPilingUp) {
    ReceivedAtLeast(1);
    OnLoop([this] { return handler->SendRequest("keep", "{}"); });
    ReceivedAtLeast(2);
    for (int round = 2; round <= 3; ++round) {
        server.DropConnection();
        ASSERT_TRUE(server.WaitOpened(round));
        ASSERT_TRUE(server.WaitFrames(round + 1));
    }
    // The server also goes away for a while and comes back.
    server.StopListening();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.StartListening();
    ASSERT_TRUE(server.WaitOpened(4));
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(server.WaitFrames(5));

    auto messages = Received();
    int echoes = 0;
    for (const auto &m : messages) {
        echoes += m.header["action"] == "echo";
    }
    EXPECT_EQ(echoes, 4);
    // The request sent before survives; of the echoes only the latest is pending.
    const auto pending = Pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0], messages[1].header["id"]);
    EXPECT_EQ(pending[1], messages.back().header["id"]);
}

TEST_F(HandlerTest, FaceDataChangesAreAnnouncedFromOtherThreads) {
    ReceivedAtLeast(1);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([this, i] {
            handler->OnFaceDataChanged("face_data_updated", json{{"count", i}, {"timestamp", 5}});
        });
    }
    for (auto &t : callers) {
        t.join();
    }
    auto messages = ReceivedAtLeast(5);
    ASSERT_EQ(messages.size(), 5u);
    for (std::size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].header["type"], "event");
        EXPECT_EQ(messages[i].header["name"], "FaceUpdated");
        EXPECT_EQ(messages[i].bodyText, R"({"event_type":"face_data_updated","type":"face_data_notification"})");
    }
    // Events are not kept pending.
    EXPECT_EQ(Pending().size(), 1u);

    // While the channel is down nothing is sent or queued.
    server.StopListening();
    const auto deadline = std::chrono::steady_clock::now() + vexa_test::kWaitLimit;
    while (handler->IsConnected() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(handler->IsConnected());
    handler->OnFaceDataChanged("face_data_updated", json{{"count", 3}});
    OnLoop([] { return 0; });
    server.StartListening();
    ASSERT_TRUE(server.WaitOpened(2));
    ASSERT_TRUE(server.WaitFrames(6));
    Flush();
    messages = Received();
    ASSERT_EQ(messages.size(), 8u);
    EXPECT_EQ(messages[5].header["action"], "echo");
    EXPECT_EQ(messages[6].header["action"], "flush");
}

TEST_F(HandlerTest, DisconnectStopsTheLoop) {
    ReceivedAtLeast(1);
    handler->Disconnect();
    EXPECT_FALSE(loopThread->loop()->isRunning());
}

}  // namespace

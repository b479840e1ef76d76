// A connected EventHandler on its own loop thread, talking to a FakeBastio.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "fake_bastio.h"
#include "qelt/event_handler/event_handler.h"
#include "qelt/net/event_loop.h"

namespace fixture {

using nlohmann::json;

struct Message {
    json header;
    json body;
    std::string bodyText;
};

// Splits a frame the handler sent (frelk, plain parts) into header and body.
inline Message Decode(const std::string &bytes) {
    frelk_t *raw = nullptr;
    EXPECT_EQ(frelk_parse(&raw, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
    FrelkPtr msg(raw);
    Message out;
    const auto *head = reinterpret_cast<const char *>(frelk_part_payload(msg->head));
    const auto *body = reinterpret_cast<const char *>(frelk_part_payload(msg->body));
    out.header = json::parse(std::string(head, frelk_part_length(msg.get(), msg->head)));
    out.bodyText = std::string(body, frelk_part_length(msg.get(), msg->body));
    out.body = json::parse(out.bodyText, nullptr, false);
    return out;
}

inline std::string Encode(const json &header, const json &body) {
    FrelkPtr msg = qelt::vexa::ComposeQMXMessage(header.dump(), body.dump());
    return std::string(reinterpret_cast<const char *>(frelk_data(msg.get())), frelk_size(msg.get()));
}

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    void Start(qelt::vexa::EventHandlerLimits limits) {
        handler.reset();
        loopThread = std::make_unique<qelt::net::EventLoopThread>();
        loopThread->start();
        limits.reconnect = {std::chrono::milliseconds(50), std::chrono::milliseconds(200)};
        handler = std::make_unique<qelt::vexa::EventHandler>(loopThread->loop(), limits);
        const int opened = server.Opened();
        const std::size_t frames = server.Frames().size();
        ASSERT_EQ(handler->Connect(server.Url()), 0);
        ASSERT_TRUE(server.WaitOpened(opened + 1));
        ASSERT_TRUE(WaitConnected());
        // The echo request of the new connection.
        ASSERT_TRUE(server.WaitFrames(frames + 1));
    }

    void TearDown() override {
        handler.reset();
        loopThread.reset();
    }

    bool WaitConnected() {
        const auto deadline = std::chrono::steady_clock::now() + vexa_test::kWaitLimit;
        while (!handler->IsConnected()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Runs fn on the handler's loop and returns its result.
    template <typename Fn>
    auto OnLoop(Fn fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        loopThread->loop()->post([&task] { task(); });
        return result.get();
    }

    std::vector<std::string> Pending() {
        return OnLoop([this] { return handler->PendingRequestIds(); });
    }

    // Messages the server got, decoded, binary frames only.
    std::vector<Message> Received() {
        std::vector<Message> out;
        for (const auto &f : server.Frames()) {
            if (f.binary) {
                out.push_back(Decode(f.data));
            }
        }
        return out;
    }

    // Waits until the server holds n frames, then decodes them.
    std::vector<Message> ReceivedAtLeast(std::size_t n) {
        EXPECT_TRUE(server.WaitFrames(n)) << "got " << server.Frames().size() << " of " << n;
        return Received();
    }

    // A round trip client -> server -> client -> server: once it is done,
    // everything either side sent before has been received and handled. The
    // marker request ("flush") stays pending and arrives twice.
    void Flush() {
        const std::size_t before = server.Frames().size();
        OnLoop([this] { return handler->SendRequest("flush", "{}"); });
        std::string id;
        ASSERT_TRUE(server.WaitFor([&](const std::vector<fake::Frame> &frames) {
            for (std::size_t i = before; i < frames.size(); ++i) {
                const json header = Decode(frames[i].data).header;
                if (header.value("action", "") == "flush") {
                    id = header["id"];
                    return true;
                }
            }
            return false;
        }));
        server.Send(Encode(json{{"type", "response"}, {"id", id}, {"error", "sync"}}, json::object()));
        ASSERT_TRUE(server.WaitFor([&](const std::vector<fake::Frame> &frames) {
            int seen = 0;
            for (std::size_t i = before; i < frames.size(); ++i) {
                seen += Decode(frames[i].data).header.value("id", "") == id;
            }
            return seen == 2;
        }));
    }

    fake::FakeBastio server;
    std::unique_ptr<qelt::net::EventLoopThread> loopThread;
    std::unique_ptr<qelt::vexa::EventHandler> handler;
};

}  // namespace fixture

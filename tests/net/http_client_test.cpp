/*
 * Tests HttpClient against a real HttpServer on a loopback port, with every callback expected on
 * the EventLoopThread's loop. Each request records its result in an Outcome, whose atomic flags
 * the test thread polls through WaitFor, so the test never blocks the loop itself. The cases cover
 * six concurrent POSTs that must each get their own reply, failures that must call back with a
 * null response, and a client destroyed while a request is still waiting. The fixture starts the
 * server, then the loop thread, and only then builds the client on that loop.
 */
#include "qelt/net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "net_test_util.h"
#include "qelt/net/http_server.h"

using namespace std::chrono_literals;
using net_test::WaitFor;
using qelt::net::EventLoopThread;
using qelt::net::HttpClient;
using qelt::net::HttpClientRequest;
using qelt::net::HttpClientResponse;
using qelt::net::HttpRequest;
using qelt::net::HttpResponse;

namespace {

// Collects the outcome of one request.
struct Outcome {
    // Set last in the callback: once the polling thread sees it true, the sequentially consistent
    // store guarantees that response and onLoop were already written.
    std::atomic<bool> done{false};
    // Records whether the callback ran on the loop's own thread, which every test checks.
    std::atomic<bool> onLoop{false};
    std::shared_ptr<HttpClientResponse> response;

    // The lambda captures this, so the Outcome must outlive the request; each test keeps it on the
    // stack until done has been observed.
    qelt::net::HttpClientCallback callback(const std::shared_ptr<qelt::net::EventLoop> &loop) {
        return [this, loop](const std::shared_ptr<HttpClientResponse> &r) {
            response = r;
            onLoop = loop->isInLoopThread();
            done = true;
        };
    }
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        qelt::net::Router router;
        // Reflects the method, the URL with its query, the body and the X-Token header, so each of
        // several concurrent requests can be matched to its own reply; 201 keeps a success
        // distinct from a default status.
        router.POST("/echo", [](const HttpRequest &req, HttpResponse &resp) {
            resp.headers["X-Seen"] = req.header("X-Token");
            resp.setText(req.method + " " + req.url + " " + req.body, "application/octet-stream");
            return 201;
        });
        router.GET("/big", [](const HttpRequest &, HttpResponse &resp) {
            // 5000 bytes, above the 1000-byte limit that the failure test sets on the client.
            resp.setText(std::string(5000, 'b'));
            return 200;
        });
        qelt::net::HttpServerSettings settings;
        settings.host = "127.0.0.1";
        server = std::make_unique<qelt::net::HttpServer>(settings, std::move(router));
        ASSERT_TRUE(server->start());
        base = "http://127.0.0.1:" + std::to_string(server->port());
        // The loop must be running before the client is built on it.
        loop.start();
        client = std::make_unique<HttpClient>(loop.loop());
    }

    std::unique_ptr<qelt::net::HttpServer> server;
    std::string base;
    EventLoopThread loop;
    std::unique_ptr<HttpClient> client;
};

TEST_F(HttpClientTest, SeveralRequestsInFlightGetTheirResponsesOnTheLoop) {
    constexpr int kCount = 6;
    Outcome outcomes[kCount];
    for (int i = 0; i < kCount; ++i) {
        HttpClientRequest request;
        request.method = "POST";
        request.url = base + "/echo?n=" + std::to_string(i);
        request.headers["X-Token"] = "t" + std::to_string(i);
        request.body = "body" + std::to_string(i);
        client->send(request, outcomes[i].callback(loop.loop()));
    }
    Outcome missing;
    HttpClientRequest get;
    get.url = base + "/missing";
    // An unrouted path still yields a response (a 404), not a failure, unlike the cases in the
    // next test.
    client->send(get, missing.callback(loop.loop()));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(WaitFor([&] { return outcomes[i].done.load(); }));
        ASSERT_TRUE(outcomes[i].response);
        EXPECT_TRUE(outcomes[i].onLoop);
        const auto &r = *outcomes[i].response;
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(r.body, "POST /echo?n=" + std::to_string(i) + " body" + std::to_string(i));
        // Looking up the lowercase name expects the client's header lookup to ignore case, since
        // the server wrote "X-Seen".
        EXPECT_EQ(r.header("x-seen"), "t" + std::to_string(i));
        EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    }
    ASSERT_TRUE(WaitFor([&] { return missing.done.load(); }));
    ASSERT_TRUE(missing.response);
    EXPECT_EQ(missing.response->status, 404);
}

TEST_F(HttpClientTest, FailuresAnswerWithoutAResponse) {
    // A peer that accepts and never answers.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. Nothing ever accepts or writes on this listener,
    // so a request to it can only end through its timeout.
    net_test::tcp::acceptor silent(io, net_test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";

    // With this limit, the 5000-byte reply from /big counts as a failure rather than a response.
    client->setMaxResponseSize(1000);
    const struct {
        const char *name;
        std::string url;
        std::chrono::milliseconds timeout;
    } cases[] = {
        {"time-out", silentUrl, 150ms},
        {"refused", "http://127.0.0.1:" + std::to_string(net_test::ClosedPort()) + "/x", 10s},
        {"too large", base + "/big", 10s},
        {"not http", "https://127.0.0.1/x", 10s},
        {"no host", "http:///x", 10s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        HttpClientRequest request;
        request.url = c.url;
        request.timeout = c.timeout;
        const auto start = std::chrono::steady_clock::now();
        client->send(request, outcome.callback(loop.loop()));
        ASSERT_TRUE(WaitFor([&] { return outcome.done.load(); }));
        EXPECT_FALSE(outcome.response) << outcome.response->status << " " << outcome.response->body.size();
        EXPECT_TRUE(outcome.onLoop);
        // Only the short-timeout case checks elapsed time, to prove the callback did not come
        // before the 150 ms timeout.
        if (c.timeout < 1s) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout);
        }
    }
}

TEST_F(HttpClientTest, DestroyedClientRunsNoCallback) {
    boost::asio::io_context io;
    net_test::tcp::acceptor silent(io, net_test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::atomic<int> calls{0};
    HttpClientRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
    // The 50 ms timeout would expire well within the 150 ms sleep below, so a count of zero shows
    // that destroying the client drops the pending callback rather than firing it.
    request.timeout = 50ms;
    client->send(request, [&](const std::shared_ptr<HttpClientResponse> &) { ++calls; });
    client.reset();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls, 0);
}

}  // namespace

/*
 * Exercises the WebSocket server (an HttpServer given a WebSocketService) and WebSocketClient
 * against each other over loopback. EchoServer records, under its mutex, what its callbacks saw
 * and counts opens and closes. ClientLog does the same for a client and also notes whether every
 * client callback ran on that client's loop thread. Callbacks run on other threads, so each test
 * polls with WaitFor instead of checking at once. Objects that callbacks capture are declared
 * before the server or client that calls them, so they are destroyed after it.
 */
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "net_test_util.h"
#include "qelt/net/event_loop.h"
#include "qelt/net/http_server.h"
#include "qelt/net/websocket_client.h"

using namespace std::chrono_literals;
using net_test::WaitFor;
using qelt::net::EventLoopThread;
using qelt::net::HttpRequest;
using qelt::net::HttpResponse;
using qelt::net::HttpServer;
using qelt::net::HttpServerSettings;
using qelt::net::ReconnectPolicy;
using qelt::net::Router;
using qelt::net::WebSocketChannelPtr;
using qelt::net::WebSocketClient;
using qelt::net::WebSocketService;

namespace {

// A server whose WebSocket greets "sayHello" with "hello" and echoes the rest.
struct EchoServer {
    explicit EchoServer(unsigned short port = 0, std::size_t maxMessage = 1024 * 1024) {
        Router router;
        // Records which thread serves HTTP, so a test can compare it with wsThread.
        router.GET("/thread", [this](const HttpRequest &, HttpResponse &resp) {
            httpThread = std::this_thread::get_id();
            resp.setText("x");
            return 200;
        });
        WebSocketService ws;
        // Keeps the upgrade request's path, its "who" parameter and its X-Client header for the
        // test thread to check under the mutex.
        ws.onOpen = [this](const WebSocketChannelPtr &, const std::shared_ptr<HttpRequest> &req) {
            std::lock_guard<std::mutex> lock(mutex);
            openPath = req->path;
            openQuery = req->getParam("who");
            openHeader = req->header("X-Client");
            wsThread = std::this_thread::get_id();
            ++opens;
        };
        ws.onMessage = [this](const WebSocketChannelPtr &channel, const std::string &message) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(message);
            }
            channel->send(message == "sayHello" ? "hello" : message);
        };
        // By the time onClose runs, the channel must already report itself disconnected and refuse
        // sends with -1.
        ws.onClose = [this](const WebSocketChannelPtr &channel) {
            EXPECT_FALSE(channel->isConnected());
            EXPECT_EQ(channel->send("late"), -1);
            ++closes;
        };
        HttpServerSettings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        settings.maxWebSocketMessageSize = maxMessage;
        server = std::make_unique<HttpServer>(settings, std::move(router), std::move(ws));
        // With port 0 the wait condition holds after the first attempt, so start() runs once and
        // isRunning() decides `started`; with a fixed port start() is retried for up to 30 s.
        // `error` receives the reason for the failure message.
        std::string error;
        // A port given back a moment ago may still be held by another socket
        // for a while: try again until it is free.
        started = WaitFor([&] { return server->start(&error) || port == 0; }, 30s) && server->isRunning();
        EXPECT_TRUE(started) << error;
    }

    ~EchoServer() { server->stop(); }  // before the members the callbacks use go

    unsigned short port() const { return server->port(); }
    // Locks because onMessage appends to `received` on the server's thread.
    std::size_t receivedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    std::unique_ptr<HttpServer> server;
    bool started = false;
    std::mutex mutex;
    std::string openPath, openQuery, openHeader;
    std::vector<std::string> received;
    std::thread::id wsThread, httpThread;
    // Atomic so that tests can poll the counts without taking the mutex.
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
};

// Records what a client's callbacks saw, and on which thread. Declared before
// the client, so that it outlives the client's callbacks.
struct ClientLog {
    // Each callback ANDs onLoop with isInLoopThread(), so a single callback run off the loop
    // thread leaves onLoop false for good. The lambdas hold `client` by reference, so the client
    // must not outlive this log's use.
    void attach(WebSocketClient &client) {
        client.onOpen([this, &client] {
            onLoop = onLoop && client.loop()->isInLoopThread();
            ++opens;
        });
        client.onMessage([this, &client](const std::string &message, bool binary) {
            onLoop = onLoop && client.loop()->isInLoopThread();
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(message, binary);
        });
        client.onClose([this, &client] {
            onLoop = onLoop && client.loop()->isInLoopThread();
            ++closes;
        });
    }
    // Matches only when both the text and the binary flag are equal.
    bool has(const std::string &message, bool binary) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &m : messages) {
            if (m.first == message && m.second == binary) return true;
        }
        return false;
    }

    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<bool> onLoop{true};
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> messages;
};

// A started loop and a client on it whose callbacks feed `log`.
class WebSocketTest : public ::testing::Test {
protected:
    // Members are built in declaration order: the loop, then the log, then the client on
    // loop.loop(). The loop is started and the log attached only once the client exists; on
    // teardown the client goes first, before the log and loop it uses.
    WebSocketTest() : clientOwner(std::make_unique<WebSocketClient>(loop.loop())), client(*clientOwner) {
        loop.start();
        log.attach(client);
    }

    EventLoopThread loop;
    ClientLog log;
    std::unique_ptr<WebSocketClient> clientOwner;
    WebSocketClient &client;
};

// The path may carry a query string, such as "/ws/events?who=me".
std::string Url(unsigned short port, const std::string &path = "/ws") {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
}

TEST_F(WebSocketTest, GreetAndEchoBetweenServerAndClient) {
    EchoServer server;
    // Before any open(), sends are refused with -1.
    EXPECT_EQ(client.sendBinary("early"), -1);
    // A failed open returns -1 and, as the later opens == 1 check shows, fires no onOpen.
    EXPECT_EQ(client.open("http://127.0.0.1:1/ws"), -1);
    // open() returns 0 once the attempt has begun; the handshake finishes later on the loop, hence
    // the wait.
    ASSERT_EQ(client.open(Url(server.port(), "/ws/events?who=me"), {{"X-Client", "test"}}), 0);
    ASSERT_TRUE(WaitFor([&] { return client.isConnected() && log.opens == 1; }));

    // A successful send returns the byte count: 8 for "sayHello".
    EXPECT_EQ(client.sendBinary("sayHello"), 8);
    // Arrives as binary; comes back in the server's text frame.
    const std::string binary("\x00\x01bin", 5);
    EXPECT_EQ(client.sendBinary(binary), 5);
    ASSERT_TRUE(WaitFor([&] { return log.has("hello", false) && log.has(binary, false); }));
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        EXPECT_EQ(server.openPath, "/ws/events");
        EXPECT_EQ(server.openQuery, "me");
        EXPECT_EQ(server.openHeader, "test");
        EXPECT_EQ(server.received, (std::vector<std::string>{"sayHello", binary}));
    }
    // HTTP handlers and WebSocket callbacks share the one worker thread.
    EXPECT_EQ(net_test::Fetch(server.port(), "GET", "/thread").status, 200);
    EXPECT_EQ(server.wsThread, server.httpThread);

    // Both sides' onClose fire exactly once; sends after close are refused, and onLoop confirms
    // every client callback so far ran on the loop thread.
    client.close();
    ASSERT_TRUE(WaitFor([&] { return server.closes == 1 && log.closes == 1; }));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.sendBinary("after"), -1);
    EXPECT_TRUE(log.onLoop);

    // open() after close() connects anew; open() while connected closes the first connection.
    client.open(Url(server.port()));
    ASSERT_TRUE(WaitFor([&] { return log.opens == 2; }));
    client.open(Url(server.port()));
    // The third open replaced a live connection, which counts as one more close on each side.
    ASSERT_TRUE(WaitFor([&] { return log.opens == 3 && log.closes == 2 && server.closes == 2; }));
    EXPECT_TRUE(client.isConnected());
}

// A work posted for a connection runs on the handler pool: while it waits,
// the worker serves the other connections at once, and the connection's
// later messages, posted behind it while it is busy, keep their order.
TEST_F(WebSocketTest, PostedWorksLeaveTheWorkerAndKeepTheirConnectionsOrder) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    WebSocketService ws;
    // "wait" posts a job that blocks until released. Later messages are posted behind it while the
    // channel is busy, otherwise answered at once on the worker.
    ws.onMessage = [released](const WebSocketChannelPtr &channel, const std::string &message) {
        if (message == "wait") {
            channel->post([channel, released] {
                released.wait();
                channel->send("waited");
            });
        } else if (channel->busy()) {
            channel->post([channel, message] { channel->send(message); });
        } else {
            channel->send(message);
        }
    };
    HttpServerSettings settings;
    settings.host = "127.0.0.1";
    settings.handlerThreads = 2;
    HttpServer server(settings, Router{}, std::move(ws));
    ASSERT_TRUE(server.start());
    // Sets the promise at most once, since a second set_value throws; the destructor releases the
    // blocked job even when an assertion returns early.
    struct Release {
        std::promise<void> &promise;
        bool done = false;
        void now() {
            if (!done) promise.set_value();
            done = true;
        }
        ~Release() { now(); }  // before the server joins its pool
    } releaseGuard{release};

    ClientLog otherLog;
    WebSocketClient other(loop.loop());
    otherLog.attach(other);
    ASSERT_EQ(client.open(Url(server.port())), 0);
    ASSERT_EQ(other.open(Url(server.port())), 0);
    ASSERT_TRUE(WaitFor([&] { return client.isConnected() && other.isConnected(); }));

    // "after" finds the channel busy, so it is queued behind "wait".
    client.sendBinary("wait");
    client.sendBinary("after");
    // The other connection is answered while the first one's job still blocks.
    for (const std::string message : {"one", "two"}) {
        other.sendBinary(message);
        ASSERT_TRUE(WaitFor([&] { return otherLog.has(message, false); }));
    }
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_TRUE(log.messages.empty());  // "after" waits behind "wait"
    }
    releaseGuard.now();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.messages.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(log.mutex);
    // The posted job and the message queued behind it reply in arrival order.
    EXPECT_EQ(log.messages, (std::vector<std::pair<std::string, bool>>{{"waited", false}, {"after", false}}));
}

TEST_F(WebSocketTest, OversizedMessagesCloseTheConnection) {
    // The server accepts messages of up to 1000 bytes, so 1001 is one byte too many.
    EchoServer server(0, 1000);
    client.open(Url(server.port()));
    ASSERT_TRUE(WaitFor([&] { return client.isConnected(); }));
    client.sendBinary(std::string(1001, 'x'));
    ASSERT_TRUE(WaitFor([&] { return log.closes == 1 && server.closes == 1; }));
    // The oversized message never reaches onMessage.
    EXPECT_EQ(server.receivedCount(), 0u);

    // The client's own limit: the echo of 500 bytes is more than it accepts.
    client.setMaxMessageSize(100);
    client.open(Url(server.port()));
    ASSERT_TRUE(WaitFor([&] { return client.isConnected(); }));
    client.sendBinary(std::string(500, 'y'));
    ASSERT_TRUE(WaitFor([&] { return log.closes == 2; }));
    // The refused echo is not delivered as a message.
    EXPECT_FALSE(log.has(std::string(500, 'y'), false));
}

TEST_F(WebSocketTest, ClientReconnectsWithDoublingDelaysUntilTheServerIsBack) {
    auto server = std::make_unique<EchoServer>();
    const unsigned short port = server->port();
    client.setReconnect(ReconnectPolicy{20ms, 80ms});
    client.open(Url(port));
    ASSERT_TRUE(WaitFor([&] { return log.opens == 1; }));

    server.reset();  // the peer goes away
    ASSERT_TRUE(WaitFor([&] { return log.closes == 1; }));
    EXPECT_FALSE(client.isConnected());
    // Enough time for attempts after waits of 20, 40 and 80 ms to fail.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(log.opens, 1);  // failed attempts call no callback

    // Same port again; EchoServer retries start() until the port is free.
    server = std::make_unique<EchoServer>(port);
    ASSERT_TRUE(server->started);
    // The client reconnects on its own and fires onOpen a second time.
    ASSERT_TRUE(WaitFor([&] { return log.opens == 2 && client.isConnected(); }));
    client.sendBinary("sayHello");
    ASSERT_TRUE(WaitFor([&] { return log.has("hello", false); }));
}

// A TCP listener that takes each connection and closes it at once, noting when.
struct SlammingListener {
    // Binds a free loopback port; the thread records the time of each accepted connection, and the
    // socket closes when it leaves scope at the end of each iteration.
    SlammingListener() : acceptor(io, net_test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        port = acceptor.local_endpoint().port();
        thread = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                net_test::tcp::socket socket(io);
                acceptor.accept(socket, ec);
                // The stop flag is read after accept, so the destructor's own connection ends the
                // loop instead of being recorded.
                if (ec || stopping) return;
                std::lock_guard<std::mutex> lock(mutex);
                times.push_back(std::chrono::steady_clock::now());
            }
        });
    }
    // accept() blocks, so one connection is made to wake it before joining.
    ~SlammingListener() {
        stopping = true;
        boost::system::error_code ec;
        net_test::tcp::socket poke(io);
        poke.connect(acceptor.local_endpoint(), ec);
        thread.join();
    }
    std::vector<std::chrono::steady_clock::time_point> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }

    boost::asio::io_context io;
    net_test::tcp::acceptor acceptor;
    unsigned short port;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
};

TEST_F(WebSocketTest, ReconnectDelaysDoubleUpToTheMaximum) {
    SlammingListener listener;
    client.setReconnect(ReconnectPolicy{40ms, 80ms});
    // Each attempt is cut off by the listener, and the client schedules the next one by its
    // policy.
    client.open(Url(listener.port));
    // Twelve attempts: within 1 s at the maximum, while uncapped doubling
    // would take 82 s over them, far past this limit.
    constexpr std::size_t kAttempts = 12;
    ASSERT_TRUE(WaitFor([&] { return listener.snapshot().size() >= kAttempts; }, 30s));
    client.close();
    const auto times = listener.snapshot();
    std::vector<long> gaps;
    for (std::size_t i = 1; i < kAttempts; ++i) {
        // Gaps between consecutive attempts, in milliseconds: eleven gaps for twelve attempts.
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count());
    }
    SCOPED_TRACE(::testing::PrintToString(gaps));
    // Expected 40, 80, 80, ...: the waits double and stop at the maximum.
    EXPECT_GE(gaps[0], 35);
    for (std::size_t i = 1; i < gaps.size(); ++i) EXPECT_GE(gaps[i], 75);

    // close() ends reconnection.
    const std::size_t count = listener.snapshot().size();
    std::this_thread::sleep_for(200ms);
    // One attempt already under way at close() may still arrive.
    EXPECT_LE(listener.snapshot().size(), count + 1);
}

TEST_F(WebSocketTest, SilentPeerIsClosedAfterThreeUnansweredPings) {
    namespace websocket = boost::beast::websocket;
    boost::asio::io_context io;
    net_test::tcp::acceptor acceptor(io, net_test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::atomic<bool> accepted{false};
    std::atomic<bool> release{false};
    // Accepts the handshake, then sleeps without reading until released, so no pong is ever sent.
    std::thread peer([&] {
        // Completes the handshake, then never reads: pings stay unanswered.
        websocket::stream<net_test::tcp::socket> ws(io);
        acceptor.accept(ws.next_layer());
        ws.accept();
        accepted = true;
        while (!release) std::this_thread::sleep_for(5ms);
    });

    client.setPingInterval(30ms);
    client.open(Url(acceptor.local_endpoint().port()));
    ASSERT_TRUE(WaitFor([&] { return log.opens == 1; }));
    const auto openedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return log.closes == 1; }));
    // Three pings go out before the fourth tick gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - openedAt, 100ms);
    EXPECT_FALSE(client.isConnected());
    // Set before join, or the peer thread never returns.
    release = true;
    peer.join();
}

TEST_F(WebSocketTest, AnsweredPingsKeepAnIdleConnectionOpen) {
    EchoServer server;
    // Three unanswered pings close the connection: at this interval a pong
    // may come 500 ms late without harm, and six pings go out meanwhile.
    client.setPingInterval(250ms);
    client.open(Url(server.port()));
    ASSERT_TRUE(WaitFor([&] { return log.opens == 1; }));
    // At 250 ms, six ticks fall within this wait.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(log.closes, 0);
    EXPECT_TRUE(client.isConnected());
}

TEST_F(WebSocketTest, SendsFromAnotherThreadWhileTheLoopReconnects) {
    auto server = std::make_unique<EchoServer>();
    const unsigned short port = server->port();
    // Short delays keep each reconnection quick.
    client.setReconnect(ReconnectPolicy{5ms, 20ms});
    client.open(Url(port));
    ASSERT_TRUE(WaitFor([&] { return client.isConnected(); }));

    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    // Sends from a thread other than the loop's while it drops and rebuilds the connection; a
    // return of 1 counts as accepted, anything else as refused.
    std::thread sender([&] {
        while (!stop) {
            (client.sendBinary("m") == 1 ? accepted : refused)++;
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 3; ++round) {
        server.reset();
        ASSERT_TRUE(WaitFor([&] { return !client.isConnected(); }));
        // The server stays away until the sender has seen a refusal.
        const int refusedBefore = refused;
        ASSERT_TRUE(WaitFor([&] { return refused > refusedBefore; }));
        server = std::make_unique<EchoServer>(port);
        ASSERT_TRUE(WaitFor([&] { return client.isConnected(); }));
        // A message arriving proves sends reach the new connection.
        ASSERT_TRUE(WaitFor([&] { return server->receivedCount() > 0; }));
    }
    stop = true;
    sender.join();
    EXPECT_GT(accepted.load(), 0);
    EXPECT_GT(refused.load(), 0);
    // One first open plus three reconnections; one close per server dropped.
    EXPECT_EQ(log.opens, 4);
    EXPECT_EQ(log.closes, 3);
}

// Reads the second field of /proc/self/statm, resident pages, times the page size; if the file
// cannot be read, resident stays 0 and so does the result.
std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(WebSocket, ServerClosesAClientThatDoesNotReadOnceItsQueueIsFull) {
    std::mutex mutex;
    WebSocketChannelPtr channel;
    std::atomic<int> closes{0};
    Router router;
    router.GET("/ping", [](const HttpRequest &, HttpResponse &resp) {
        resp.setText("\npong");
        return 200;
    });
    WebSocketService ws;
    // Keeps the channel for the test thread, which sends on it directly.
    ws.onOpen = [&](const WebSocketChannelPtr &c, const std::shared_ptr<HttpRequest> &) {
        std::lock_guard<std::mutex> lock(mutex);
        channel = c;
    };
    ws.onClose = [&](const WebSocketChannelPtr &) { ++closes; };
    HttpServerSettings settings;
    settings.host = "127.0.0.1";
    // Caps the bytes queued for one connection at 1 MiB.
    settings.maxWebSocketPendingBytes = 1024 * 1024;
    HttpServer server(settings, std::move(router), std::move(ws));
    ASSERT_TRUE(server.start());

    // A peer that completes the handshake and then never reads.
    namespace websocket = boost::beast::websocket;
    boost::asio::io_context io;
    // A raw peer that completes the handshake and never reads, so the server's queue only grows.
    websocket::stream<net_test::tcp::socket> peer(io);
    peer.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    peer.handshake("127.0.0.1", "/ws");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return channel != nullptr;
    }));

    const std::string piece(256 * 1024, 'm');
    const std::size_t before = ResidentBytes();
    int accepted = 0;
    // Stops at the first send not accepted in full, or after 1024 pieces of 256 KiB, which is 256
    // MiB.
    while (accepted < 1024 && channel->send(piece) == static_cast<int>(piece.size())) {
        ++accepted;
    }
    const std::size_t after = ResidentBytes();
    EXPECT_LT(accepted, 1024) << "256 MiB queued for a client that does not read";
    EXPECT_LT(after, before + 64 * 1024 * 1024) << "grew from " << before << " to " << after;
    ASSERT_TRUE(WaitFor([&] { return closes == 1; }));
    EXPECT_FALSE(channel->isConnected());
    EXPECT_EQ(channel->send("x"), -1);
    // The server still serves HTTP after dropping the stuck client.
    EXPECT_EQ(net_test::Fetch(server.port(), "GET", "/ping").body, "\npong");
}

// Destroying the client closes its connection, as the server sees, yet its onClose never runs.
TEST(WebSocket, DestroyingTheClientSilencesItsCallbacks) {
    EchoServer server;
    EventLoopThread loop;
    loop.start();
    std::atomic<int> closes{0};
    {
        WebSocketClient client(loop.loop());
        client.onClose([&] { ++closes; });
        client.open(Url(server.port()));
        ASSERT_TRUE(WaitFor([&] { return client.isConnected(); }));
    }
    ASSERT_TRUE(WaitFor([&] { return server.closes == 1; }));
    EXPECT_EQ(closes, 0);
}

}  // namespace

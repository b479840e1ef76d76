#include "qelt/net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "net_test_util.h"
#include "vexa_test/test_env.h"

using namespace std::chrono_literals;
using net_test::Fetch;
using net_test::RawConnection;
using net_test::Reply;
using qelt::net::HttpRequest;
using qelt::net::HttpResponse;
using qelt::net::HttpServer;
using qelt::net::HttpServerSettings;
using qelt::net::Router;

namespace {

// Answers "<name>" followed by " key=value" for each requested parameter.
qelt::net::HttpHandler Named(const std::string &name, std::vector<std::string> params = {}) {
    // name and params are copied into the handler. A parameter the request lacks adds an empty
    // value, as the "/db" case expects "db dbname=".
    return [name, params](const HttpRequest &req, HttpResponse &resp) {
        std::string text = name;
        for (const auto &p : params) text += " " + p + "=" + req.getParam(p);
        resp.setText(text);
        return 200;
    };
}

class ServerFixture : public ::testing::Test {
protected:
    // settings is taken by value, so overriding the host never touches the caller's copy; the
    // error text from start is shown if starting fails.
    void startServer(Router router, HttpServerSettings settings = {}) {
        settings.host = "127.0.0.1";
        server = std::make_unique<HttpServer>(settings, std::move(router));
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        port = server->port();
        ASSERT_NE(port, 0);
    }

    Router baseRouter() {
        Router router;
        router.documentRoot = docRoot.path();
        router.GET("/ping", [](const HttpRequest &, HttpResponse &resp) {
            // Five bytes, which the HEAD check below expects as Content-Length.
            resp.setText("\npong");
            return 200;
        });
        return router;
    }

    // Gives each test its own directory to serve static files from.
    vexa_test::TempDir docRoot;
    std::unique_ptr<HttpServer> server;
    unsigned short port = 0;
};

// The cases show that a path parameter wins over a query parameter of the same name and that paths
// are percent-decoded. A "+" decodes to a space in the query, as "a+b%21" becomes "a b!". An empty
// segment, a trailing slash, a longer path or a different letter case does not match. A method
// with no route on a known path gets 404.
TEST_F(ServerFixture, RoutesByMethodAndExactPathWithParameters) {
    Router router = baseRouter();
    router.GET("/db", Named("db", {"dbname"}));
    router.GET("/db/:dbname", Named("db", {"dbname"}));
    router.GET("/db/:dbname/subjects", Named("subjects", {"dbname", "subjectname"}));
    router.GET("/db/:dbname/subjects/:subjectname", Named("subjects", {"dbname", "subjectname"}));
    router.POST("/psql", Named("post"));
    router.Delete("/psql", Named("delete"));
    router.GET("/psql", Named("first"));
    router.GET("/psql", Named("get"));  // replaces the earlier route
    startServer(std::move(router));

    const struct {
        const char *method;
        const char *target;
        int status;
        const char *body;  // nullptr: not checked
    } cases[] = {
        {"GET", "/ping", 200, "\npong"},
        {"GET", "/db", 200, "db dbname="},
        {"GET", "/db/known", 200, "db dbname=known"},
        {"GET", "/db?dbname=known", 200, "db dbname=known"},
        {"GET", "/db/known?dbname=other", 200, "db dbname=known"},
        {"GET", "/db/kn%20own", 200, "db dbname=kn own"},
        {"GET", "/db?dbname=a+b%21", 200, "db dbname=a b!"},
        {"GET", "/db/known/subjects", 200, "subjects dbname=known subjectname="},
        {"GET", "/db/known/subjects/Visitor", 200, "subjects dbname=known subjectname=Visitor"},
        {"GET", "/db/known/subjects?subjectname=Q", 200, "subjects dbname=known subjectname=Q"},
        {"GET", "/db/known/subjects/Visitor/x", 404, nullptr},
        {"GET", "/db/", 404, nullptr},
        {"GET", "/db//subjects", 404, nullptr},
        {"GET", "/DB", 404, nullptr},
        {"GET", "/psql", 200, "get"},
        {"POST", "/psql", 200, "post"},
        {"DELETE", "/psql", 200, "delete"},
        {"PUT", "/psql", 404, nullptr},
        {"POST", "/db", 404, nullptr},
        {"POST", "/nowhere", 404, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Reply reply = Fetch(port, c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.body) {
            EXPECT_EQ(reply.body, c.body);
        }
    }

    // HEAD is answered from the GET route: headers as for "\npong", with its length of 5, but no
    // body.
    const Reply head = Fetch(port, "HEAD", "/ping");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "5");
    EXPECT_EQ(head.header("Content-Type"), "text/plain");
    EXPECT_EQ(head.body, "");
}

TEST(Router, RefusesMalformedRoutes) {
    Router router;
    // An empty method, a path without a leading slash and a null handler are each rejected with
    // invalid_argument; the size of 0 shows that a refused add leaves nothing registered.
    EXPECT_THROW(router.add("", "/x", Named("x")), std::invalid_argument);
    EXPECT_THROW(router.GET("x", Named("x")), std::invalid_argument);
    EXPECT_THROW(router.GET("/x", nullptr), std::invalid_argument);
    EXPECT_EQ(router.size(), 0u);
}

TEST_F(ServerFixture, JsonBodiesAndReplies) {
    Router router = baseRouter();
    // Echoes the request's JSON reading under "got", plus keys out of order.
    router.POST("/echo", [](const HttpRequest &req, HttpResponse &resp) {
        resp.json["zeta"] = 1;
        // The cases below show that req.json() parses the body only when the content type is JSON,
        // ignoring case and any "; charset" suffix. Malformed, empty or non-JSON bodies read as
        // null.
        resp.json["got"] = req.json();
        resp.json["Alpha"] = "A";
        return 200;
    });
    // Finishes like a handler that wrote no key: the typed setter must not
    // turn an empty reply into JSON.
    router.GET("/status-only", [](const HttpRequest &, HttpResponse &resp) {
        // Sets keys through set on an otherwise untouched reply, which the test expects to leave
        // the body empty.
        resp.set("code", 200);
        resp.set("message", "OK");
        return 200;
    });
    router.GET("/status-json", [](const HttpRequest &, HttpResponse &resp) {
        // Here json already holds a key, so set adds "message" and "code" next to "data" in the
        // same object.
        resp.json["data"] = {3, 1};
        resp.set("message", "OK");
        resp.set("code", 200);
        return 200;
    });
    router.GET("/status-text", [](const HttpRequest &, HttpResponse &resp) {
        resp.setText("plain");
        // After setText, set refuses and returns false, and the text body stays "plain".
        EXPECT_FALSE(resp.set("code", 200));
        return 200;
    });
    router.GET("/status-typed", [](const HttpRequest &, HttpResponse &resp) {
        // An explicit JSON content type is enough for set to write, giving {"code": 201}.
        resp.contentType = "application/json";
        resp.set("code", 201);
        return 201;
    });
    startServer(std::move(router));

    const struct {
        const char *contentType;
        const char *body;
        const char *got;
    } cases[] = {
        {"application/json", R"({"b":[1,2],"a":{"y":true,"x":null}})",
         R"({"a":{"x":null,"y":true},"b":[1,2]})"},
        {"Application/JSON; charset=utf-8", R"("text")", R"("text")"},
        {"application/json", "{not json", "null"},
        {"application/json", "", "null"},
        {"text/plain", R"({"a":1})", "null"},
        {"", R"({"a":1})", "null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " " + c.body);
        const Reply reply = Fetch(port, "POST", "/echo", c.body, c.contentType);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        // dump() is compact and lists object keys in sorted order, so the first case's "b" before
        // "a" comes back as "a" before "b".
        const auto parsed = nlohmann::json::parse(reply.body);
        EXPECT_EQ(parsed["got"].dump(), c.got);
    }

    // Two-blank indentation, keys in ascending byte order.
    const Reply shaped = Fetch(port, "POST", "/echo", R"({"k":1})", "application/json");
    // "Alpha" sorts before "got" because uppercase letters come before lowercase ones in byte
    // order.
    EXPECT_EQ(shaped.body, "{\n  \"Alpha\": \"A\",\n  \"got\": {\n    \"k\": 1\n  },\n  \"zeta\": 1\n}");

    const Reply empty = Fetch(port, "GET", "/status-only");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    const Reply withKeys = Fetch(port, "GET", "/status-json");
    EXPECT_EQ(withKeys.body, "{\n  \"code\": 200,\n  \"data\": [\n    3,\n    1\n  ],\n  \"message\": \"OK\"\n}");

    const Reply text = Fetch(port, "GET", "/status-text");
    EXPECT_EQ(text.body, "plain");

    const Reply typed = Fetch(port, "GET", "/status-typed");
    EXPECT_EQ(typed.status, 201);
    EXPECT_EQ(typed.header("Content-Type"), "application/json");
    EXPECT_EQ(typed.body, "{\n  \"code\": 201\n}");
}

// Covers routes whose failures must become HTML status pages: a JSON 404 body is dropped, a
// handler that wrote nothing gets a page, and anything thrown, a std exception or an int, gives
// 500, as does a negative status. A failure with text set (400) keeps it, and a return of 0 keeps
// the status already stored in resp.
TEST_F(ServerFixture, FailuresWithoutTextBecomeStatusPagesAndThrowingHandlersAnswer500) {
    Router router = baseRouter();
    router.GET("/json-404", [](const HttpRequest &, HttpResponse &resp) {
        resp.json["code"] = 404;
        resp.json["message"] = "no such db";
        return 404;
    });
    router.GET("/text-400", [](const HttpRequest &, HttpResponse &resp) {
        resp.setText("bad input");
        return 400;
    });
    router.GET("/empty-503", [](const HttpRequest &, HttpResponse &) { return 503; });
    router.GET("/created", [](const HttpRequest &, HttpResponse &resp) {
        resp.status = 201;
        resp.setText("made");
        return 0;  // keeps resp.status
    });
    router.GET("/throws", [](const HttpRequest &, HttpResponse &resp) -> int {
        resp.setText("half written");
        throw std::runtime_error("handler failure");
    });
    router.GET("/throws-int", [](const HttpRequest &, HttpResponse &) -> int { throw 42; });
    router.GET("/nonsense", [](const HttpRequest &, HttpResponse &) { return -7; });
    startServer(std::move(router));

    const struct {
        const char *target;
        int status;
        const char *title;  // expected in the HTML page; nullptr: body checked below
    } cases[] = {
        {"/json-404", 404, "404 Not Found"},
        {"/empty-503", 503, "503 Service Unavailable"},
        {"/throws", 500, "500 Internal Server Error"},
        {"/throws-int", 500, "500 Internal Server Error"},
        {"/nonsense", 500, "500 Internal Server Error"},
        {"/unrouted", 404, "404 Not Found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = Fetch(port, "GET", c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "text/html");
        EXPECT_NE(reply.body.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << reply.body;
        // A handler's own JSON or half-written text must never leak into the generated page.
        EXPECT_EQ(reply.body.find("no such db"), std::string::npos);
        EXPECT_EQ(reply.body.find("half written"), std::string::npos);
    }
    const Reply text = Fetch(port, "GET", "/text-400");
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(text.body, "bad input");
    const Reply created = Fetch(port, "GET", "/created");
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "made");
    // The server keeps serving after the failures.
    EXPECT_EQ(Fetch(port, "GET", "/ping").body, "\npong");
}

// Statuses 1xx, 204 and 304 must go out with no body and no Content-Length or Transfer-Encoding
// header. Headers the handler set, such as X-Kept, are kept; the text-304 handler sets none, so an
// empty value is expected there.
TEST_F(ServerFixture, RepliesThatMayNotHaveABodyGoOutWithoutOne) {
    Router router = baseRouter();
    router.POST("/reply", [](const HttpRequest &req, HttpResponse &resp) {
        resp.json["code"] = std::stoi(req.getParam("status"));
        resp.json["message"] = "done";
        resp.headers["X-Kept"] = "yes";
        return std::stoi(req.getParam("status"));
    });
    router.GET("/text-304", [](const HttpRequest &, HttpResponse &resp) {
        resp.setText("stale");
        return 304;
    });
    startServer(std::move(router));

    // One keep-alive connection throughout: each reply must leave it usable.
    RawConnection conn(port);
    const auto ask = [&](const std::string &method, const std::string &target) {
        // Content-Length: 0 makes every request complete, including the POSTs, so the next request
        // on the connection is framed correctly.
        conn.write(method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        return conn.read(method == "HEAD");
    };
    const struct {
        const char *method;
        const char *target;
        int status;
        const char *kept;  // the handler's own header
    } cases[] = {
        {"POST", "/reply?status=204", 204, "yes"},
        {"POST", "/reply?status=304", 304, "yes"},
        {"POST", "/reply?status=102", 102, "yes"},
        {"GET", "/text-304", 304, ""},
        {"HEAD", "/text-304", 304, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Reply reply = ask(c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("Content-Length"), "");
        EXPECT_EQ(reply.header("Transfer-Encoding"), "");
        EXPECT_EQ(reply.header("X-Kept"), c.kept);
        // If the server had sent any body bytes, this ping's read would take them instead of the
        // pong, so each check proves the connection stayed in step.
        EXPECT_EQ(ask("GET", "/ping").body, "\npong");
    }
    const Reply ok = ask("POST", "/reply?status=200");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(nlohmann::json::parse(ok.body)["message"], "done");
}

TEST_F(ServerFixture, StaticFilesStayInsideTheDocumentRoot) {
    namespace fs = std::filesystem;
    vexa_test::TempDir outside;
    // Writes content to path, replacing any file already there.
    const auto put = [](const std::string &path, const std::string &content) {
        std::ofstream(path) << content;
    };
    put(docRoot.file("index.html"), "<p>home</p>");
    fs::create_directory(docRoot.file("sub"));
    put(docRoot.file("sub/a.txt"), "inside");
    put(docRoot.file("sub/index.html"), "sub home");
    put(docRoot.file("we ird.css"), "body{}");
    put(outside.file("secret.txt"), "SECRET");
    // Four links: one to a file outside the root, one to the outside directory, one dangling
    // outside, and one to a file inside the root.
    fs::create_symlink(outside.file("secret.txt"), docRoot.file("link-out.txt"));
    fs::create_symlink(outside.path(), docRoot.file("dir-out"));
    fs::create_symlink(outside.file("no-such.txt"), docRoot.file("link-out-dangling.txt"));
    fs::create_symlink(docRoot.file("sub/a.txt"), docRoot.file("link-in.txt"));
    // The outside directory sits next to the root, so "../<name>/secret.txt" would reach it.
    const std::string escape = "/../" + fs::path(outside.path()).filename().string() + "/secret.txt";
    // Has no route for these files, so every target below is served from the document root.
    startServer(baseRouter());

    const struct {
        const char *method;
        std::string target;
        int status;
        const char *body;
        const char *type;
    } cases[] = {
        {"GET", "/", 200, "<p>home</p>", "text/html"},
        {"GET", "/index.html", 200, "<p>home</p>", "text/html"},
        {"GET", "/sub/a.txt", 200, "inside", "text/plain"},
        {"GET", "/sub/", 200, "sub home", "text/html"},
        {"GET", "/sub", 200, "sub home", "text/html"},
        {"GET", "/we%20ird.css?v=2", 200, "body{}", "text/css"},
        {"GET", "/link-in.txt", 200, "inside", "text/plain"},
        {"GET", "/missing.txt", 404, nullptr, "text/html"},
        {"GET", escape, 400, nullptr, "text/html"},
        {"GET", "/sub/../../x", 400, nullptr, "text/html"},
        {"GET", "/%2e%2e/%2e%2e/etc/passwd", 400, nullptr, "text/html"},
        {"GET", "/sub/..%2f..%2fsecret.txt", 400, nullptr, "text/html"},
        {"GET", "/a%00b", 400, nullptr, "text/html"},
        {"GET", "/bad%zzescape", 400, nullptr, "text/html"},
        // Leaving the root answers like a missing file, whether the target exists or not.
        {"GET", "/link-out.txt", 404, nullptr, "text/html"},
        {"GET", "/dir-out/secret.txt", 404, nullptr, "text/html"},
        {"GET", "/dir-out/no-such.txt", 404, nullptr, "text/html"},
        {"GET", "/link-out-dangling.txt", 404, nullptr, "text/html"},
        {"POST", "/index.html", 404, nullptr, "text/html"},
    };
    // The cases cover the following. "/" and a directory with or without a trailing slash serve
    // that directory's index.html. Names are percent-decoded and the query is ignored. A link that
    // stays inside the root is followed. Dot segments, encoded dots or slashes, an encoded NUL and
    // a bad escape give 400. POST to a file gives 404.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Reply reply = Fetch(port, c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
        if (c.body) {
            EXPECT_EQ(reply.body, c.body);
        }
        // Whatever the status, the outside file's content must never appear in any reply.
        EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
    }

    const Reply head = Fetch(port, "HEAD", "/sub/a.txt");
    EXPECT_EQ(head.status, 200);
    // Six bytes, the length of "inside".
    EXPECT_EQ(head.header("Content-Length"), "6");
    EXPECT_EQ(head.body, "");
}

TEST_F(ServerFixture, KeepAliveAndOneWorkerServesInArrivalOrder) {
    Router router = baseRouter();
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    router.GET("/slow", [&](const HttpRequest &, HttpResponse &resp) {
        const int now = ++inside;
        // Tracks the highest number of handlers seen running at once.
        maxInside = std::max(maxInside.load(), now);
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(2ms);
        --inside;
        resp.setText("ok");
        return 200;
    });
    startServer(std::move(router));

    // Two requests on one connection, the second sent before the first is answered.
    RawConnection conn(port);
    // Two pipelined requests in one write: the replies must come back in the order the requests
    // were sent.
    conn.write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.read().body, "\npong");
    EXPECT_EQ(conn.read().body, "ok");
    // Connection: close makes the server end the connection after this reply.
    conn.write("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(conn.read().body, "\npong");
    EXPECT_TRUE(conn.closedByPeer());

    std::vector<std::thread> clients;
    std::atomic<int> okCount{0};
    // Eight threads each fetch /slow five times, 40 requests in all. With the default settings, a
    // peak of one running handler and a single thread id show that every handler ran on one
    // thread.
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                if (Fetch(port, "GET", "/slow").body == "ok") ++okCount;
            }
        });
    }
    for (auto &t : clients) t.join();
    EXPECT_EQ(okCount.load(), 40);
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(threads.size(), 1u);
}

TEST_F(ServerFixture, HandlerPoolAnswersOthersWhileOneHandlerWaits) {
    Router router = baseRouter();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    router.GET("/hold", [&](const HttpRequest &, HttpResponse &resp) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        resp.setText("held");
        return 200;
    });
    HttpServerSettings settings;
    // Two handler threads, so one can be held in /hold while the other answers.
    settings.handlerThreads = 2;
    startServer(std::move(router), settings);

    // Keep-alive and pipelining still answer in order on one connection.
    RawConnection conn(port);
    conn.write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.read().body, "\npong");
    EXPECT_EQ(conn.read().body, "\npong");

    std::thread holder([&] { EXPECT_EQ(Fetch(port, "GET", "/hold").body, "held"); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until /hold has started, so one pool thread is surely taken before the pings are
        // sent.
        changed.wait(lock, [&] { return entered; });
    }
    // One pool thread is held: the other answers every other request.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Fetch(port, "GET", "/ping").body, "\npong");
    }
    EXPECT_EQ(Fetch(port, "GET", "/missing").status, 404);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag is set under the mutex so the waiting handler's predicate sees it; the notify
        // follows outside the lock.
        released = true;
    }
    changed.notify_all();
    holder.join();
}

// A route on a pool of its own holds none of the other pool's threads: with
// every thread of its pool waiting and more of its requests in line, the
// routes of pool 0 (and of a pool the server lacks, which run there) answer.
TEST_F(ServerFixture, RoutesWaitingOnTheirOwnPoolHoldNoOtherThread) {
    Router router = baseRouter();
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool released = false;
    // The trailing argument puts /hold on handler pool 1.
    router.add(
        "GET", "/hold",
        [&](const HttpRequest &, HttpResponse &resp) {
            std::unique_lock<std::mutex> lock(mutex);
            ++inside;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            resp.setText("held");
            return 200;
        },
        1);
    // The server has no pool 7, so this route runs on pool 0, as the comment above the test
    // states.
    router.add("GET", "/elsewhere", Named("elsewhere"), 7);
    HttpServerSettings settings;
    settings.handlerThreads = 2;
    // Adds pool 1 with two threads next to pool 0's two.
    settings.moreHandlerPools = {2};
    startServer(std::move(router), settings);

    std::vector<std::thread> holders;
    // Five requests for pool 1's two threads: two handlers enter and wait, and three requests
    // queue.
    for (int i = 0; i < 5; ++i) {
        holders.emplace_back([&] { EXPECT_EQ(Fetch(port, "GET", "/hold").body, "held"); });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Both pool-1 threads are now held, so any further /hold request has to wait.
        changed.wait(lock, [&] { return inside == 2; });
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Fetch(port, "GET", "/ping").body, "\npong");
        EXPECT_EQ(Fetch(port, "GET", "/elsewhere").body, "elsewhere");
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(inside, 2);  // the rest wait for the pool, not for pool 0
        released = true;
    }
    changed.notify_all();
    for (auto &t : holders) t.join();
    // All five held requests ran once released.
    EXPECT_EQ(inside, 5);
}

TEST_F(ServerFixture, BoundsAndGarbage) {
    HttpServerSettings settings;
    settings.maxBodySize = 1024;
    settings.maxHeaderSize = 2048;
    settings.maxConnections = 2;
    Router router = baseRouter();
    router.POST("/upload", [](const HttpRequest &req, HttpResponse &resp) {
        resp.setText(std::to_string(req.body.size()));
        return 200;
    });
    startServer(std::move(router), settings);

    // Over the limit the server answers 413 and closes while the client may
    // still be sending: its writes may then fail, the answer must still come.
    EXPECT_EQ(Fetch(port, "POST", "/upload", std::string(1024, 'x')).body, "1024");
    {
        RawConnection conn(port);
        conn.writeMayBeRefused("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" +
                               std::string(1025, 'x'));
        EXPECT_EQ(conn.read().status, 413);
    }
    {
        // Refused from the announced length alone, before any body byte.
        RawConnection conn(port);
        // A length of 99999999 with Expect exceeds 1024, so the server answers 413 before any body
        // byte is sent.
        conn.writeMayBeRefused(
            "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(conn.read().status, 413);
    }
    {
        // A body announced with Expect gets the interim answer first.
        RawConnection conn(port);
        // A body within the limit with Expect gets 100 first; only then is the body sent, and the
        // reply reports its 3 bytes.
        conn.write("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(conn.read().status, 100);
        conn.write("abc");
        EXPECT_EQ(conn.read().body, "3");
    }
    {
        // Chunked bodies count against the same limit.
        RawConnection conn(port);
        // Three chunks of 0x200 bytes add up to 1536, over 1024. Writes stop once the server has
        // closed.
        bool sent = conn.writeMayBeRefused("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; i < 3 && sent; ++i) sent = conn.writeMayBeRefused("200\r\n" + std::string(0x200, 'y') + "\r\n");
        if (sent) conn.writeMayBeRefused("0\r\n\r\n");
        EXPECT_EQ(conn.read().status, 413);
    }
    // A 4096-byte header exceeds maxHeaderSize of 2048 and is answered with 431.
    EXPECT_EQ(Fetch(port, "GET", "/ping", "", "", {{"X-Big", std::string(4096, 'h')}}).status, 431);

    // An unknown method line, an unsupported version, a negative length and a header line without
    // a colon. The last entry is a byte sequence that is not HTTP text.
    const std::string garbage[] = {
        "GARBAGE\r\n\r\n",
        "GET /ping HTTP/9.9\r\n\r\n",
        "GET /ping HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "GET /ping HTTP/1.1\r\nBad Header Line\r\n\r\n",
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
    };
    for (const auto &bytes : garbage) {
        SCOPED_TRACE(bytes);
        RawConnection conn(port);
        conn.write(bytes);
        const Reply reply = conn.read();
        // Either a 400 or a status of 0 is accepted, but the server must close the connection in
        // both cases.
        EXPECT_TRUE(reply.status == 400 || reply.status == 0) << reply.status;
        EXPECT_TRUE(conn.closedByPeer());
    }
    // Half a request and then silence from a client that leaves: no harm.
    {
        RawConnection conn(port);
        // The connection goes out of scope right after this partial request line, closing it
        // mid-request.
        conn.write("GET /pi");
    }

    // Connections past the limit are closed at once; the others still work.
    // Each of the two is proven served first, as closed earlier connections
    // may still hold their slots for a moment.
    const auto served = [&] {
        for (;;) {
            auto conn = std::make_unique<RawConnection>(port);
            conn->write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
            if (conn->read().status == 200) return conn;
        }
    };
    auto a = served();
    auto b = served();
    RawConnection c(port);
    c.writeMayBeRefused("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    // With two connections already in use, the third is closed without an answer, read as status
    // 0.
    EXPECT_EQ(c.read().status, 0);
    // The first connection still works after the refusal.
    a->write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a->read().body, "\npong");
}

TEST_F(ServerFixture, BodyLimitIsASetting) {
    HttpServerSettings settings;
    settings.maxBodySize = 64 * 1024 * 1024;
    Router router = baseRouter();
    router.POST("/upload", [](const HttpRequest &req, HttpResponse &resp) {
        resp.setText(std::to_string(req.body.size()));
        return 200;
    });
    startServer(std::move(router), settings);
    // 12 MiB is above the default limit but below the 64 MiB set here, so it must be accepted.
    const std::string body(12 * 1024 * 1024, 'b');  // past the default of 8 MiB
    EXPECT_EQ(Fetch(port, "POST", "/upload", body).body, std::to_string(body.size()));
}

TEST_F(ServerFixture, RefusalLeavesTheClientTimeToReadTheAnswer) {
    HttpServerSettings settings;
    settings.maxBodySize = 1024;
    Router router = baseRouter();
    router.POST("/upload", [](const HttpRequest &, HttpResponse &resp) {
        resp.setText("taken");
        return 200;
    });
    startServer(std::move(router), settings);
    const std::string piece(8 * 1024, 'x');
    // The announced 100000000 bytes exceed the 1024-byte limit, so the server refuses on seeing
    // this header.
    const std::string header = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
    {
        // The client keeps sending after the refusal has arrived: no reset
        // cuts it off, it reads the answer and then an orderly end of stream.
        RawConnection conn(port);
        ASSERT_TRUE(conn.writeMayBeRefused(header));
        // Waits up to 60 s until answer bytes are waiting to be read, meaning the refusal has
        // arrived.
        ASSERT_TRUE(net_test::WaitFor([&] { return conn.raw().available() > 0; }, 60s));
        // Sends 32 more pieces of 8 KiB (256 KiB) after the refusal. The server has to take them
        // in without resetting, or a write here fails.
        for (int i = 0; i < 32; ++i) {
            ASSERT_TRUE(conn.writeMayBeRefused(piece)) << "after " << i << " pieces";
        }
        EXPECT_EQ(conn.read().status, 413);
        EXPECT_TRUE(conn.endOfStream());
    }
    {
        // What the server discards is bounded: a client that never stops is cut off.
        RawConnection conn(port);
        // Up to 8192 pieces of 8 KiB, 64 MiB in all, are offered. The server must stop taking them
        // before the loop ends.
        bool refused = !conn.writeMayBeRefused(header);
        for (int i = 0; i < 8 * 1024 && !refused; ++i) {
            refused = !conn.writeMayBeRefused(piece);
        }
        EXPECT_TRUE(refused);
    }
    // After both refusals, the server still serves new connections.
    EXPECT_EQ(Fetch(port, "GET", "/ping").body, "\npong");
}

TEST_F(ServerFixture, SlowRequestHeadersAreCutOffWhileIdleConnectionsStayOpen) {
    HttpServerSettings settings;
    // The 1 s limit on headers is far shorter than the 60 s idle limit, so the two timers can be
    // told apart.
    settings.requestHeaderTimeout = 1s;
    settings.keepAliveTimeout = 60s;
    startServer(baseRouter(), settings);
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

    RawConnection idle(port);
    idle.write(ping);
    EXPECT_EQ(idle.read().status, 200);

    // A byte now and then does not keep a request alive past the header limit.
    RawConnection slow(port);
    const auto start = std::chrono::steady_clock::now();
    // Starts a request whose headers never end.
    slow.write("GET /ping HTTP/1.1\r\n");
    // Non-blocking, so read_some returns would_block while the connection is open and quiet,
    // instead of waiting.
    slow.raw().non_blocking(true);
    const auto closedByServer = [&] {
        char byte;
        boost::system::error_code ec;
        slow.raw().read_some(boost::asio::buffer(&byte, 1), ec);
        // Any error other than would_block, such as end of stream or a reset, means the server
        // closed the connection.
        return ec && ec != boost::asio::error::would_block;
    };
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 30s) {
        std::this_thread::sleep_for(100ms);
        // A byte every 100 ms keeps data arriving. The loop gives up after 30 s so the test cannot
        // hang.
        closed = closedByServer() || !slow.writeMayBeRefused("X");
    }
    EXPECT_TRUE(closed);
    // The cut must not come before the configured 1 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

    // The idle connection, quiet for longer than the header limit, still serves.
    idle.write(ping);
    EXPECT_EQ(idle.read().body, "\npong");
}

// Resident size of this process, which holds the server under test.
std::size_t ResidentBytes() {
    // The second field of /proc/self/statm is the resident size in pages, so it is multiplied by
    // the page size; this reading is specific to Linux.
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(ServerFixture, EndlessChunkLinesAndTrailersAreRefusedWithBoundedMemory) {
    Router router = baseRouter();
    router.POST("/upload", [](const HttpRequest &req, HttpResponse &resp) {
        resp.setText(std::to_string(req.body.size()));
        return 200;
    });
    startServer(std::move(router));  // default limits: 64 KiB of header, 8 MiB of body

    const std::string chunked = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string trailerLines;
    while (trailerLines.size() < 1024 * 1024) trailerLines += "X-Pad: " + std::string(100, 'p') + "\r\n";
    const struct {
        const char *name;
        std::string start;
        std::string filler;  // sent again and again, never ending the line or the trailer
    } cases[] = {
        {"chunk extension", chunked + "1;", std::string(1024 * 1024, 'e')},
        {"trailer", chunked + "1\r\nx\r\n0\r\n", trailerLines},
    };
    // Each filler is about 1 MiB, so this allows up to 128 MiB before the test decides the server
    // took it all.
    constexpr int kMaxMiB = 128;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = ResidentBytes();
        RawConnection conn(port);
        bool refused = !conn.writeMayBeRefused(c.start);
        int sent = 0;
        for (; sent < kMaxMiB && !refused; ++sent) {
            refused = !conn.writeMayBeRefused(c.filler);
        }
        EXPECT_TRUE(refused) << "the server took " << sent << " MiB";
        const std::size_t after = ResidentBytes();
        // The process may grow by less than 32 MiB, far below what the server was offered.
        EXPECT_LT(after, before + 32 * 1024 * 1024) << "grew from " << before << " to " << after;
        const int status = conn.read().status;
        // The refusal may be 400 or 431.
        EXPECT_TRUE(status == 400 || status == 431) << status;
    }
    EXPECT_EQ(Fetch(port, "GET", "/ping").body, "\npong");
    // A long but legal chunked body still passes.
    RawConnection conn(port);
    conn.write(chunked);
    // 64 chunks of 0x4000 bytes with an extension, 1 MiB in all, which is under the 8 MiB default
    // body limit.
    for (int i = 0; i < 64; ++i) conn.write("4000;name=value\r\n" + std::string(0x4000, 'b') + "\r\n");
    conn.write("0\r\nX-Trailer: t\r\n\r\n");
    // The trailer is accepted and the reply reports 64 * 16384 = 1048576 bytes.
    EXPECT_EQ(conn.read().body, std::to_string(64 * 0x4000));
}

TEST(HttpServer, ReportsAnAddressInUse) {
    HttpServerSettings settings;
    settings.host = "127.0.0.1";
    HttpServer first(settings, Router{});
    ASSERT_TRUE(first.start());
    // The second server asks for the port the first one already holds.
    settings.port = first.port();
    HttpServer second(settings, Router{});
    std::string error;
    EXPECT_FALSE(second.start(&error));
    EXPECT_FALSE(error.empty());
    // A second start on a running server returns false.
    EXPECT_FALSE(first.start());  // already running
    first.stop();
    // After stop, the server reports port 0; the port is free again, so the second server can now
    // start.
    EXPECT_EQ(first.port(), 0);
    EXPECT_TRUE(second.start(&error)) << error;
}

}  // namespace

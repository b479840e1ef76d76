// FaceOp behind the project's HTTP server on a free loopback port, against a
// face store of its own on the throwaway PostgreSQL cluster.
#pragma once

#include "face_test_util.h"
#include "psql_fixture.h"

#include "net_test_util.h"
#include "qelt/net/http_server.h"
#include "qelt/psql/face_psql_manager.h"
#include "qelt/vexa/face_op.h"

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace face_service_test {

using nlohmann::json;
using qelt::optiva::ObjectIDs;
using Records = std::vector<std::shared_ptr<ObjectIDs>>;

// A stored row: verified and valid unless told otherwise.
inline std::shared_ptr<ObjectIDs> Row(std::vector<float> embed, int32_t subject, const std::string &name = "",
                                      bool verified = true, bool valid = true) {
    auto r = Face(std::move(embed));
    r->subject_id = subject;
    r->subject_name = name;
    r->is_verified = verified;
    r->is_valid_embed = valid;
    return r;
}

// A face of a request, with what automatic verification asks for.
inline json Request(const std::vector<float> &embedding, json extra = json::object()) {
    json face = {{"embedding", embedding}, {"blurness", 50.0}, {"camera_id", "cam-1"}};
    face.update(extra);
    return face;
}

class FaceServiceTest : public psql_test::PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        enrolRoot = tmp.file("enrol");
        modelDir = tmp.file("no-models");
    }
    void TearDown() override {
        Stop();
        PgTest::TearDown();
    }

    // Creates the schema and stores `rows` before the service starts.
    void Seed(Records rows) {
        qelt::vexa::FacePsqlManager store;
        ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
        if (!rows.empty()) {
            ASSERT_TRUE(store.Insert(rows));
        }
    }

    bool Init() {
        face = std::make_unique<qelt::vexa::FaceOp>();
        return face->Init(enrolRoot, modelDir, role, db, cluster.host, cluster.port);
    }

    // `handlers` > 0 runs the handlers on pools as the daemon does, each of
    // that many threads.
    void Start(int workers = 1, int handlers = 0) {
        qelt::net::HttpServerSettings settings;
        settings.workerThreads = workers;
        settings.handlerThreads = handlers;
        if (handlers > 0) {
            settings.moreHandlerPools = {handlers, handlers};
        }
        Serve(settings);
    }
    // With the daemon's own handler pools.
    void StartAsTheDaemon() {
        qelt::net::HttpServerSettings settings;
        qelt::vexa::FaceOp::SetHandlerPools(settings);
        Serve(settings);
    }
    void Serve(qelt::net::HttpServerSettings settings) {
        ASSERT_TRUE(Init());
        qelt::net::Router router;
        router.documentRoot = tmp.file("www");
        ASSERT_TRUE(face->RegisterHttp(router));
        qelt::net::WebSocketService ws;
        ASSERT_TRUE(face->RegisterWebsocket(ws));
        settings.host = "127.0.0.1";
        server = std::make_unique<qelt::net::HttpServer>(settings, std::move(router), std::move(ws));
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        port = server->port();
    }

    void Stop() {
        server.reset();
        face.reset();
    }

    net_test::Reply Post(const std::string &path, const json &body) {
        return net_test::Fetch(port, "POST", path, body.dump(), "application/json");
    }
    static json Body(const net_test::Reply &reply) { return json::parse(reply.body); }

    // Instances held by one in-memory database.
    uint32_t InstancesIn(const std::string &dbName) {
        qelt::optiva::EnrollDBStatus status{};
        qelt::vexa::FaceOpInspector::Locked(
            *face, [&] { return qelt::vexa::FaceOpInspector::Manager(*face).GetDBStatus(dbName, status); });
        return status.num_instance;
    }

    std::string Text(const std::string &sql) {
        const auto r = Admin(sql);
        return r.empty() || r[0][0].is_null() ? "NULL" : r[0][0].c_str();
    }

    std::string enrolRoot;
    std::string modelDir;  // without models there is no recognizer
    std::unique_ptr<qelt::vexa::FaceOp> face;
    std::unique_ptr<qelt::net::HttpServer> server;
    unsigned short port = 0;
};

// The fixture with a WebSocket client of the served port.
class WebSocketServiceTest : public FaceServiceTest {
protected:
    using websocket_stream = boost::beast::websocket::stream<net_test::tcp::socket>;

    void Open() { stream = Connect(); }
    std::unique_ptr<websocket_stream> Connect() {
        auto opened = std::make_unique<websocket_stream>(io);
        opened->next_layer().connect(
            net_test::tcp::endpoint(net_test::asio::ip::make_address("127.0.0.1"), port));
        opened->handshake("127.0.0.1", "/");
        return opened;
    }
    void Send(const std::string &text) { stream->write(net_test::asio::buffer(text)); }
    std::string Read() {
        boost::beast::flat_buffer buffer;
        stream->read(buffer);
        return boost::beast::buffers_to_string(buffer.data());
    }
    // Read that gives up after `deadline` and then answers "" (the stream is
    // no longer usable): a connection left unserved fails the test instead
    // of hanging it.
    std::string ReadWithin(websocket_stream &from, std::chrono::seconds deadline) {
        boost::beast::flat_buffer buffer;
        bool done = false;
        boost::beast::error_code result;
        from.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) {
            done = true;
            result = ec;
        });
        io.restart();
        io.run_for(deadline);
        if (!done) {
            from.next_layer().cancel();
            io.restart();
            io.run();
            return "";
        }
        return result ? "" : boost::beast::buffers_to_string(buffer.data());
    }

    net_test::asio::io_context io;
    std::unique_ptr<websocket_stream> stream;
};

}  // namespace face_service_test

// The face service as the daemon serves it, FaceOp behind the project's HTTP
// server on 127.0.0.1, for the benchmarks that time its routes.
#pragma once

#include "pg_bench.h"

#include "bench_support/program.h"
#include "qelt/net/http_server.h"
#include "qelt/vexa/face_op.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vexa_bench {

class FaceService {
public:
    // Starts FaceOp on `env`, its enrolment folder under `root` and no models,
    // then the server with `settings`. `quietStart` hides the start-up's
    // warnings, expected of a store without named or invalid faces. Throws
    // when either cannot start.
    FaceService(const PgEnv &env, const std::string &root, qelt::net::HttpServerSettings settings = {},
                bool quietStart = false)
        : face_(std::make_unique<qelt::vexa::FaceOp>()) {
        {
            std::optional<QuietScope> quiet;
            if (quietStart) quiet.emplace("error");
            const auto t0 = Clock::now();
            if (!face_->Init(root, root + "/no-models", env.role, env.db, env.host, env.port)) {
                throw std::runtime_error("the face service did not start on " + env.db + " at " + env.Where());
            }
            initMs_ = Ms(Clock::now() - t0);
        }
        qelt::net::Router router;
        face_->RegisterHttp(router);
        qelt::net::WebSocketService ws;
        face_->RegisterWebsocket(ws);
        settings.host = "127.0.0.1";
        server_ = std::make_unique<qelt::net::HttpServer>(settings, std::move(router), std::move(ws));
        std::string error;
        if (!server_->start(&error)) {
            throw std::runtime_error("the HTTP server did not start: " + error);
        }
    }
    // The server goes first: its handlers use the service.
    ~FaceService() {
        server_.reset();
        face_.reset();
    }
    FaceService(const FaceService &) = delete;
    FaceService &operator=(const FaceService &) = delete;

    unsigned short port() const { return server_->port(); }
    // FaceOp::Init alone.
    double initMs() const { return initMs_; }

private:
    std::unique_ptr<qelt::vexa::FaceOp> face_;
    std::unique_ptr<qelt::net::HttpServer> server_;
    double initMs_ = 0;
};

}  // namespace vexa_bench

// A one-worker server answering GET /ping, for load tests from another process.
// Prints "listening on <port>" and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qelt/net/http_server.h"

int main(int argc, char **argv) {
    qelt::net::HttpServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
    settings.workerThreads = argc > 2 ? std::atoi(argv[2]) : 1;

    qelt::net::Router router;
    router.GET("/ping", [](const qelt::net::HttpRequest &, qelt::net::HttpResponse &resp) {
        resp.setText("\npong");
        return 200;
    });

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the workers inherit the mask

    qelt::net::HttpServer server(settings, std::move(router));
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}

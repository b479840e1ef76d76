// A one-worker server answering GET /ping, for load tests from another process.
// Prints "listening on <port>" and serves until SIGINT or SIGTERM.
//
//   net_bench_ping_server [port=0] [workers=1]   (--help)
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include "bench_support/program.h"
#include "qelt/net/http_server.h"

namespace {

constexpr const char *kName = "net_bench_ping_server";

// Listens on loopback with the given port and worker count, serves the single route, and blocks
// this thread until a signal arrives.
int Serve(unsigned short port, int workers) {
    qelt::net::HttpServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.workerThreads = workers;

    qelt::net::Router router;
    // Answers 200 with a short text body. net_bench_fixed_rate checks only the status.
    router.GET("/ping", [](const qelt::net::HttpRequest &, qelt::net::HttpResponse &resp) {
        resp.setText("\npong");
        return 200;
    });

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server is made, so SIGINT and SIGTERM stay pending for sigwait below
    // instead of ending the process by their default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the workers inherit the mask

    qelt::net::HttpServer server(settings, std::move(router));
    std::string error;
    if (!server.start(&error)) {
        return vexa_bench::Failed(kName, "cannot start: " + error);
    }
    // Printed after start, so with port 0 this is the port actually bound. The flush lets a script
    // reading a pipe see the line at once.
    std::printf("listening on %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int received = 0;
    // Blocks until one of the two signals arrives; the server is then stopped from this thread.
    sigwait(&signals, &received);
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    vexa_bench::Program program(
        kName,
        "The bare HTTP server of the network layer, answering GET /ping on 127.0.0.1: the baseline that\n"
        "bench/net/run.sh loads with wrk and net_bench_fixed_rate, and that bench/net/ping_vexad.sh sets\n"
        "against vexad. Prints \"listening on PORT\" and serves until SIGINT or SIGTERM.",
        "build/bench/net/net_bench_ping_server [PORT] [WORKERS]   (or bench/net/run.sh)");
    unsigned short port = 0;
    int workers = 1;
    // Unlike the client, 0 is accepted here.
    program.app().add_option("port", port, "port to listen on; 0 picks a free one")
        ->check(vexa_bench::Whole(0, 65535))
        ->capture_default_str();
    program.app().add_option("workers", workers, "worker threads serving the connections")
        ->check(vexa_bench::Whole(1, 256))
        ->capture_default_str();
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    return program.Run([&] { return Serve(port, workers); });
}

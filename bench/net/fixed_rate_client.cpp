// Open-loop load at a fixed rate: GET /ping over keep-alive connections, each
// request due at its own point of a fixed schedule. Latency is taken from the
// due time, so a late send (server or client falling behind) counts in full.
//
//   net_bench_fixed_rate <port> [rate/s=10000] [connections=32] [seconds=10] [warm-up seconds=1]   (--help)
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support/program.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Used both as the program name for the option parser and as the prefix of every failure message
// passed to Failed.
constexpr const char *kName = "net_bench_fixed_rate";

// How long the last requests may stay unanswered after the run's end before
// the server counts as stuck: one request in flight per connection.
constexpr std::chrono::seconds kGrace{10};

// Every request sends these same bytes. An HTTP/1.1 request without a Connection header keeps the
// connection open, so each Connection reuses one socket for its whole schedule. The string lives
// for the whole program, so the buffer given to async_write stays valid until the write completes.
const std::string kRequest = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// State shared by all connections of one run. Handlers run only on the thread that calls
// io.run_until, so the counters and the latency vector are updated without locking.
struct Run {
    // Origin of the schedule: due(k) is measured from here.
    Clock::time_point start;
    // Requests due before this time are sent and counted in sent and answered, but their latencies
    // are not kept.
    Clock::time_point measureFrom;
    // No request due at or after this time is scheduled, so each connection's chain ends on its
    // own.
    Clock::time_point end;
    // Requests per second over all connections, so one connection's requests are spaced
    // connections/rate seconds apart.
    double rate;
    int connections;
    std::vector<double> latenciesUs;
    // Counts failed writes, failed reads and non-200 answers. The connection that failed schedules
    // nothing more, so sent - answered - errors is the number of requests still in flight.
    long errors = 0;
    long sent = 0;
    long answered = 0;
    std::string firstError;

    // `errors++ == 0` holds only on the first failure, so only the first message is kept.
    void fail(const std::string &what) {
        if (errors++ == 0) {
            firstError = what;
        }
    }
};

// One keep-alive socket with at most one request in flight. The copies of shared_from_this held by
// the pending timer or I/O handler keep it alive, so it is freed when its chain ends at run.end,
// or on error.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::io_context &io, Run &run, int index) : socket(io), timer(io), run(run), index(index) {}

    // Connects synchronously before io runs. no_delay turns off Nagle's algorithm, so the small
    // request leaves at once instead of waiting to be coalesced. Returns the first error. Only on
    // success does the chain start, and the caller's make_shared owner keeps shared_from_this
    // valid during that call.
    boost::system::error_code start(const tcp::endpoint &endpoint) {
        boost::system::error_code ec;
        socket.connect(endpoint, ec);
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);
        }
        if (!ec) {
            scheduleNext();
        }
        return ec;
    }

private:
    // The k-th request of connection `index` is due at (k*connections+index)/rate seconds, so the
    // connections interleave into one even schedule. Example: rate 10000, 32 connections, index 5,
    // k 2 gives (64+5)/10000 = 6.9 ms after start; the same connection's next request is due 3.2
    // ms later.
    Clock::time_point due(long k) const {
        const double seconds = (static_cast<double>(k) * run.connections + index) / run.rate;
        return run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // Never sends before the due time, and never while a response is pending. When the previous
    // answer came after this request's due time, it sends at once.
    void scheduleNext() {
        const Clock::time_point when = due(sequence);
        if (when >= run.end) {
            return;
        }
        // Set before sending, so onResponse measures from the schedule rather than from the actual
        // send, and a late send counts in full.
        dueAt = when;
        if (Clock::now() >= when) {
            send();
            return;
        }
        timer.expires_at(when);
        // A timer error, such as cancellation, sends nothing and ends this connection's chain.
        timer.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
            if (!ec) self->send();
        });
    }

    // sent is counted before the write, so a failed write still keeps sent = answered + errors +
    // in flight. Reading starts only after the write completes.
    void send() {
        ++run.sent;
        asio::async_write(socket, asio::buffer(kRequest),
                          [self = shared_from_this()](const boost::system::error_code &ec, std::size_t) {
                              if (ec) {
                                  self->run.fail("send: " + ec.message());
                                  return;
                              }
                              // A response_parser holds one message, so a new one is made for each
                              // response. buffer is a member because a read may take in bytes
                              // beyond the current response, and the next read needs them.
                              self->parser.emplace();
                              http::async_read(self->socket, self->buffer, *self->parser,
                                               [self](const boost::system::error_code &rec, std::size_t) {
                                                   self->onResponse(rec);
                                               });
                          });
    }

    // A receive error or a non-200 status is recorded and ends this connection. sequence then
    // stays put, and nothing more is scheduled.
    void onResponse(const boost::system::error_code &ec) {
        if (ec) {
            run.fail("receive: " + ec.message());
            return;
        }
        if (parser->get().result_int() != 200) {
            run.fail("status " + std::to_string(parser->get().result_int()));
            return;
        }
        ++run.answered;
        const auto now = Clock::now();
        // The cut is made on the due time, not on the arrival time. A request due just before
        // measureFrom but answered after it is not measured.
        if (dueAt >= run.measureFrom) {
            run.latenciesUs.push_back(std::chrono::duration<double, std::micro>(now - dueAt).count());
        }
        ++sequence;
        scheduleNext();
    }

    tcp::socket socket;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    Run &run;
    int index;
    // The k passed to due(). It advances only on a 200 answer, so it equals this connection's
    // answered count.
    long sequence = 0;
    Clock::time_point dueAt;
};

// Nearest rank by truncation: index floor(p/100*n), clamped to n-1. Example n=1000: p50 gives
// index 500, p99.9 gives 999, p100 is clamped to 999. An empty input gives 0.
double Percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * sorted.size()));
    return sorted[i];
}

int Measure(unsigned short port, double rate, int connections, double seconds, double warmup) {
    Run run;
    run.rate = rate;
    run.connections = connections;

    // The concurrency hint 1 matches the single thread that runs it below.
    asio::io_context io(1);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    // Gives the synchronous connect loop below 100 ms before the first request is due. If
    // connecting takes longer, the first requests start out late, and that lateness counts.
    run.start = Clock::now() + std::chrono::milliseconds(100);
    run.measureFrom = run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    run.end = run.measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < run.connections; ++i) {
        // On the first connect failure this returns at once. Connections already started are never
        // run.
        if (const auto ec = std::make_shared<Connection>(io, run, i)->start(endpoint)) {
            return vexa_bench::Failed(kName, "cannot connect to 127.0.0.1:" + std::to_string(port) + " (connection " +
                                                 std::to_string(i + 1) + " of " + std::to_string(connections) +
                                                 "): " + ec.message() +
                                                 "; start a server first, e.g. net_bench_ping_server");
        }
    }
    // Returns when io runs out of work (every chain ended) or when the deadline passes. So
    // `!io.stopped()` means a handler was still pending kGrace after run.end.
    io.run_until(run.end + kGrace);
    const bool stuck = !io.stopped();
    const long unanswered = run.sent - run.answered - run.errors;

    std::vector<double> sorted = run.latenciesUs;
    std::sort(sorted.begin(), sorted.end());
    std::printf("fixed rate %.0f req/s over %d connections for %.1f s (after %.1f s warm-up)\n", run.rate,
                run.connections, seconds, warmup);
    // Responses to requests due in [measureFrom, end), divided by the nominal length. Answers lost
    // or chains ended by errors make this fall below the requested rate.
    std::printf("measured %zu responses, %.0f req/s achieved, %ld errors\n", sorted.size(), sorted.size() / seconds,
                run.errors);
    std::printf("latency us: p50 %.0f  p90 %.0f  p99 %.0f  p99.9 %.0f  max %.0f\n", Percentile(sorted, 50),
                Percentile(sorted, 90), Percentile(sorted, 99), Percentile(sorted, 99.9),
                sorted.empty() ? 0.0 : sorted.back());
    std::fflush(stdout);
    // Checked before errors, so a hang is reported even when errors also happened.
    if (stuck) {
        return vexa_bench::Failed(kName, std::to_string(unanswered) + " requests still unanswered " +
                                             std::to_string(kGrace.count()) + " s after the end of the run");
    }
    if (run.errors != 0) {
        return vexa_bench::Failed(kName, std::to_string(run.errors) + " requests failed, the first with " +
                                             run.firstError);
    }
    return 0;
}

}  // namespace

// Positional options in order: port, rate, connections, seconds, warm-up. Parse returns a status
// for --help or invalid input, and main returns it without measuring.
int main(int argc, char **argv) {
    vexa_bench::Program program(
        kName,
        "Open-loop load at a fixed rate: GET /ping over keep-alive connections to 127.0.0.1:PORT, each request\n"
        "due at its own point of a fixed schedule; latency is taken from the due time, so a late send (server\n"
        "or client falling behind) counts in full. Prints the rate achieved, the errors and the latency\n"
        "percentiles of the requests due after the warm-up. Needs a server listening on PORT.",
        "build/bench/net/net_bench_fixed_rate PORT [RATE] [CONNECTIONS] [SECONDS] [WARM-UP]   "
        "(or bench/net/run.sh)");
    unsigned short port = 0;
    double rate = 10000;
    int connections = 32;
    double seconds = 10;
    double warmup = 1;
    // Only the port is required; the others keep the defaults above, which are shown in the help
    // text.
    program.app().add_option("port", port, "port of the server on 127.0.0.1")
        ->required()
        ->check(vexa_bench::Whole(1, 65535));
    program.app().add_option("rate", rate, "requests per second, over all connections")
        ->check(vexa_bench::AboveZero(10000000))
        ->capture_default_str();
    program.app().add_option("connections", connections, "keep-alive connections, one request in flight on each")
        ->check(vexa_bench::Whole(1, 10000))
        ->capture_default_str();
    program.app().add_option("seconds", seconds, "length of the measured run")
        ->check(vexa_bench::AboveZero(86400))
        ->capture_default_str();
    program.app().add_option("warm-up", warmup, "seconds of load before the measured run, not measured")
        ->check(vexa_bench::Real(0, 3600))
        ->capture_default_str();
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    return program.Run([&] { return Measure(port, rate, connections, seconds, warmup); });
}

// Open-loop load at a fixed rate: GET /ping over keep-alive connections, each
// request due at its own point of a fixed schedule. Latency is taken from the
// due time, so a late send (server or client falling behind) counts in full.
//
//   net_bench_fixed_rate <port> [rate/s=10000] [connections=32] [seconds=10] [warm-up seconds=1]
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

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRequest = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct Run {
    Clock::time_point start;
    Clock::time_point measureFrom;
    Clock::time_point end;
    double rate;
    int connections;
    std::vector<double> latenciesUs;
    long errors = 0;
    long sent = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::io_context &io, Run &run, int index) : socket(io), timer(io), run(run), index(index) {}

    void start(const tcp::endpoint &endpoint) {
        socket.connect(endpoint);
        socket.set_option(tcp::no_delay(true));
        scheduleNext();
    }

private:
    Clock::time_point due(long k) const {
        const double seconds = (static_cast<double>(k) * run.connections + index) / run.rate;
        return run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    void scheduleNext() {
        const Clock::time_point when = due(sequence);
        if (when >= run.end) {
            return;
        }
        dueAt = when;
        if (Clock::now() >= when) {
            send();
            return;
        }
        timer.expires_at(when);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
            if (!ec) self->send();
        });
    }

    void send() {
        ++run.sent;
        asio::async_write(socket, asio::buffer(kRequest),
                          [self = shared_from_this()](const boost::system::error_code &ec, std::size_t) {
                              if (ec) {
                                  ++self->run.errors;
                                  return;
                              }
                              self->parser.emplace();
                              http::async_read(self->socket, self->buffer, *self->parser,
                                               [self](const boost::system::error_code &rec, std::size_t) {
                                                   self->onResponse(rec);
                                               });
                          });
    }

    void onResponse(const boost::system::error_code &ec) {
        if (ec || parser->get().result_int() != 200) {
            ++run.errors;
            return;
        }
        const auto now = Clock::now();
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
    long sequence = 0;
    Clock::time_point dueAt;
};

double Percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * sorted.size()));
    return sorted[i];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [rate] [connections] [seconds] [warm-up seconds]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    Run run;
    run.rate = argc > 2 ? std::atof(argv[2]) : 10000;
    run.connections = argc > 3 ? std::atoi(argv[3]) : 32;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 10;
    const double warmup = argc > 5 ? std::atof(argv[5]) : 1;

    asio::io_context io(1);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    run.start = Clock::now() + std::chrono::milliseconds(100);
    run.measureFrom = run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    run.end = run.measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < run.connections; ++i) {
        std::make_shared<Connection>(io, run, i)->start(endpoint);
    }
    io.run();

    std::vector<double> sorted = run.latenciesUs;
    std::sort(sorted.begin(), sorted.end());
    std::printf("fixed rate %.0f req/s over %d connections for %.1f s (after %.1f s warm-up)\n", run.rate,
                run.connections, seconds, warmup);
    std::printf("measured %zu responses, %.0f req/s achieved, %ld errors\n", sorted.size(), sorted.size() / seconds,
                run.errors);
    std::printf("latency us: p50 %.0f  p90 %.0f  p99 %.0f  p99.9 %.0f  max %.0f\n", Percentile(sorted, 50),
                Percentile(sorted, 90), Percentile(sorted, 99), Percentile(sorted, 99.9),
                sorted.empty() ? 0.0 : sorted.back());
    return run.errors == 0 ? 0 : 1;
}

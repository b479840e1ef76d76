// Blocking loopback helpers for the network layer's tests.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Polls cond every few milliseconds until it holds or the deadline passes.
// The default is vexa_test::kWaitLimit's; the benchmarks include this header
// without the test support library.
inline bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return cond();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Reply {
    int status = 0;  // 0 when no response came (connection closed)
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A blocking connection that writes raw bytes and reads HTTP responses.
class RawConnection {
public:
    explicit RawConnection(unsigned short port) : socket(io) {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    void write(const std::string &bytes) { asio::write(socket, asio::buffer(bytes)); }

    // Writes bytes that the server may refuse before reading them all: false
    // when it has closed or reset the connection meanwhile. Other failures throw.
    bool writeMayBeRefused(const std::string &bytes) {
        beast::error_code ec;
        asio::write(socket, asio::buffer(bytes), ec);
        if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) {
            return false;
        }
        if (ec) {
            throw beast::system_error(ec, "write");
        }
        return true;
    }

    // Reads one response; status 0 when the server closed the connection first.
    Reply read(bool head = false) {
        Reply reply;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.skip(head);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) {
            return reply;
        }
        const auto &message = parser.get();
        reply.status = static_cast<int>(message.result_int());
        for (const auto &field : message) {
            reply.headers[std::string(field.name_string())] = std::string(field.value());
        }
        reply.body = message.body();
        return reply;
    }

    // True when the server closed the connection (read hits end of stream).
    bool closedByPeer() {
        char byte;
        beast::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        return static_cast<bool>(ec);
    }

    // True when the server ended the connection with an orderly close, not a reset.
    bool endOfStream() {
        char byte;
        beast::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof;
    }

    tcp::socket &raw() { return socket; }

private:
    asio::io_context io;
    tcp::socket socket;
    beast::flat_buffer buffer;
};

inline Reply Fetch(unsigned short port, const std::string &method, const std::string &target,
                   const std::string &body = "", const std::string &contentType = "",
                   const std::map<std::string, std::string> &headers = {}) {
    RawConnection conn(port);
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
    for (const auto &[name, value] : headers) text += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    conn.write(text);
    return conn.read(method == "HEAD");
}

// Fetch that gives up after `deadline`: status 0 when no whole reply came
// by then, so that a server that stopped answering fails a test instead of
// hanging it.
inline Reply FetchWithin(std::chrono::seconds deadline, unsigned short port, const std::string &method,
                         const std::string &target, const std::string &body = "",
                         const std::string &contentType = "") {
    asio::io_context io;
    beast::tcp_stream stream(io);
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    beast::flat_buffer buffer;
    http::response<http::string_body> message;
    Reply reply;
    stream.expires_after(deadline);
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) return;
        asio::async_write(stream, asio::buffer(text), [&](beast::error_code wec, std::size_t) {
            if (wec) return;
            http::async_read(stream, buffer, message, [&](beast::error_code rec, std::size_t) {
                if (rec) return;
                reply.status = static_cast<int>(message.result_int());
                reply.body = message.body();
            });
        });
    });
    io.run();
    return reply;
}

// A port that refuses connections: bound but never listening, and kept for
// the life of the process, so that no other test can start a server on it.
inline unsigned short ClosedPort() {
    static asio::io_context io;
    static std::mutex mutex;
    static std::vector<std::unique_ptr<tcp::socket>> held;
    std::lock_guard<std::mutex> lock(mutex);
    auto socket = std::make_unique<tcp::socket>(io, tcp::v4());
    socket->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = socket->local_endpoint().port();
    held.push_back(std::move(socket));
    return port;
}

}  // namespace net_test

/*
 * Sends one HTTP/1.1 request per connection and reports the parsed response, or a null response on
 * any failure, through a callback run on the event loop. Each request becomes an Exchange whose
 * resolver, stream, timer and parser are chained by asynchronous handlers in Impl::start and
 * readBody. Every handler holds shared pointers to both the exchange and Impl, so they outlive the
 * HttpClient object. The done flag, set once by finish() or abandonAll(), makes every later
 * completion return early, and inFlight lets the destructor abandon pending exchanges without
 * calling their callbacks.
 */
#include "qelt/net/http_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <unordered_set>

#include "net_util.h"
#include "qelt/common/logging.h"

namespace qelt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HttpClientResponse::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

// Response header block limit of 64 KiB; a longer header fails the read and the callback gets a
// null response.
constexpr std::uint32_t kMaxResponseHeaderSize = 64 * 1024;

// One request from resolution to the parsed response.
struct Exchange {
    explicit Exchange(asio::io_context &context) : resolver(context), stream(context), deadline(context) {}

    tcp::resolver resolver;
    beast::tcp_stream stream;
    asio::steady_timer deadline;
    http::request<http::string_body> request;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    HttpClientCallback callback;
    // Every handler checks this first, because closing the socket or cancelling the timer still
    // completes the pending operations.
    bool done = false;
};

using ExchangePtr = std::shared_ptr<Exchange>;

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    explicit Impl(EventLoop &loop) : context(loop.context()) {}

    asio::io_context &context;
    detail::CallbackGuard guard;
    // Atomic so setMaxResponseSize can be called from any thread; it is read once an exchange's
    // request has been written, so a change applies to exchanges that reach that point afterwards.
    std::atomic<std::size_t> maxResponseSize{256u * 1024 * 1024};
    std::unordered_set<ExchangePtr> inFlight;  // loop thread only

    void start(const ExchangePtr &e, const detail::Url &url, std::chrono::milliseconds timeout);
    void readBody(const ExchangePtr &e);
    void fail(const ExchangePtr &e, const boost::system::error_code &ec);
    void finish(const ExchangePtr &e, std::shared_ptr<HttpClientResponse> response);
    void abandonAll();
};

void HttpClient::Impl::start(const ExchangePtr &e, const detail::Url &url, std::chrono::milliseconds timeout) {
    inFlight.insert(e);
    auto self = shared_from_this();
    e->deadline.expires_after(timeout);
    // The deadline covers the whole exchange, from resolution to the last body byte; on expiry
    // finish() closes the socket, and the pending step then completes with an error and is
    // ignored.
    e->deadline.async_wait([self, e](const boost::system::error_code &ec) {
        if (!ec) {
            self->finish(e, nullptr);
        }
    });
    e->resolver.async_resolve(
        url.host, url.port, [self, e](const boost::system::error_code &ec, const tcp::resolver::results_type &results) {
            if (e->done) return;
            if (ec) {
                self->finish(e, nullptr);
                return;
            }
            e->stream.async_connect(results, [self, e](const boost::system::error_code &cec, const tcp::endpoint &) {
                if (e->done) return;
                if (cec) {
                    self->finish(e, nullptr);
                    return;
                }
                http::async_write(e->stream, e->request, [self, e](const boost::system::error_code &wec, std::size_t) {
                    if (e->done) return;
                    if (wec) {
                        self->finish(e, nullptr);
                        return;
                    }
                    // A fresh parser for this exchange; emplacing it here, after the write, means
                    // the body limit in force at this moment is the one used.
                    e->parser.emplace();
                    e->parser->header_limit(kMaxResponseHeaderSize);
                    e->parser->body_limit(self->maxResponseSize.load());
                    // The header first: Beast 1.74 skips the body limit check of a
                    // Content-Length response parsed eagerly in one piece.
                    http::async_read_header(e->stream, e->buffer, *e->parser,
                                            [self, e](const boost::system::error_code &hec, std::size_t) {
                                                if (e->done) return;
                                                if (hec) {
                                                    self->fail(e, hec);
                                                    return;
                                                }
                                                self->readBody(e);
                                            });
                });
            });
        });
}

void HttpClient::Impl::readBody(const ExchangePtr &e) {
    auto self = shared_from_this();
    http::async_read(e->stream, e->buffer, *e->parser, [self, e](const boost::system::error_code &ec, std::size_t) {
        if (e->done) return;
        if (ec) {
            self->fail(e, ec);
            return;
        }
        auto message = e->parser->release();
        auto response = std::make_shared<HttpClientResponse>();
        response->status = static_cast<int>(message.result_int());
        for (const auto &field : message) {
            // Assigned by name, so a header repeated in the response keeps only its last value.
            response->headers[std::string(field.name_string())] = std::string(field.value());
        }
        response->body = std::move(message.body());
        self->finish(e, std::move(response));
    });
}

void HttpClient::Impl::fail(const ExchangePtr &e, const boost::system::error_code &ec) {
    // Only an oversized body is logged; other read errors simply end with a null response.
    if (ec == http::error::body_limit) {
        VX_LOG_WARN("http response to {} exceeds {} bytes", std::string(e->request.target()), maxResponseSize.load());
    }
    finish(e, nullptr);
}

void HttpClient::Impl::finish(const ExchangePtr &e, std::shared_ptr<HttpClientResponse> response) {
    if (e->done) {
        return;
    }
    // Cleanup happens before the callback, so the callback may send a new request or drop the
    // client without touching this exchange's socket.
    e->done = true;
    boost::system::error_code ignored;
    e->deadline.cancel();
    e->resolver.cancel();
    e->stream.socket().close(ignored);
    inFlight.erase(e);
    // Moved out so the callback runs at most once and its captures are released with it; it runs
    // through guard, which the destructor kills first.
    HttpClientCallback callback = std::move(e->callback);
    guard.call([&] {
        if (callback) detail::CallLogged("http client callback", [&] { callback(response); });
    });
}

void HttpClient::Impl::abandonAll() {
    // Moved out before the loop, so nothing is erased from the set while iterating; the exchanges
    // stay alive through the captures of their pending handlers until those complete.
    auto pending = std::move(inFlight);
    inFlight.clear();
    for (const auto &e : pending) {
        e->done = true;
        e->callback = nullptr;
        boost::system::error_code ignored;
        e->deadline.cancel();
        e->resolver.cancel();
        e->stream.socket().close(ignored);
    }
}

HttpClient::HttpClient(std::shared_ptr<EventLoop> loop)
    : eventLoop(std::move(loop)), impl(std::make_shared<Impl>(*eventLoop)) {}

HttpClient::~HttpClient() {
    impl->guard.kill();
    auto i = impl;
    // The Impl is captured by shared pointer so abandonAll can still run on the loop after this
    // object is gone.
    eventLoop->runInLoop([i] { i->abandonAll(); });
}

void HttpClient::send(HttpClientRequest request, HttpClientCallback callback) {
    detail::Url url;
    // Only http URLs with a method are sent; anything else still reaches the callback with a null
    // response, from the loop.
    const bool usable = detail::ParseUrl(request.url, url) && url.scheme == "http" && !request.method.empty();
    auto e = std::make_shared<Exchange>(impl->context);
    e->callback = std::move(callback);
    if (usable) {
        auto &message = e->request;
        message.version(11);
        message.method_string(request.method);
        message.target(url.target);
        message.set(http::field::host, url.hostHeader);
        // set() replaces, so a Host header in the request overrides the one taken from the URL.
        for (const auto &[name, value] : request.headers) {
            message.set(name, value);
        }
        message.body() = std::move(request.body);
        // Each exchange has its own connection, closed by finish(); no connection is reused.
        message.keep_alive(false);
        message.prepare_payload();
    } else {
        VX_LOG_ERROR("http client cannot send {} '{}'", request.method, request.url);
    }
    auto i = impl;
    // A zero or negative timeout becomes 1 ms, so the deadline always expires.
    const auto timeout = std::max(request.timeout, std::chrono::milliseconds(1));
    // Always through the queue, so the callback never runs inside send().
    eventLoop->post([i, e, url, usable, timeout] {
        if (usable) {
            i->start(e, url, timeout);
        } else {
            i->inFlight.insert(e);
            i->finish(e, nullptr);
        }
    });
}

void HttpClient::setMaxResponseSize(std::size_t bytes) { impl->maxResponseSize = bytes; }

}  // namespace qelt::net

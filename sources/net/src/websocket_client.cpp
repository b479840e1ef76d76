/*
 * Implements a WebSocket client over Boost.Beast on a plain TCP connection, accepting only ws URLs
 * and driven by the event loop's io_context. Public methods may run on any thread. They either
 * read the atomic connected flag or hand a task to the loop with runInLoop, and all other Impl
 * state changes only there. Each attempt is a shared Connection whose handlers capture it and
 * check its ended flag, so late completions of a replaced or closed connection do nothing. connect
 * chains resolve, TCP connect and handshake; onConnected starts pinging and reading; end tears
 * down a broken connection and, while active, schedules a reconnection with a doubling delay.
 */
#include "qelt/net/websocket_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <limits>

#include "net_util.h"
#include "qelt/common/logging.h"

namespace qelt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A ping tick ends the connection when it finds this many pings sent since the last pong or
// received message.
constexpr int kMaxUnansweredPings = 3;

// One connection attempt and, once open, the connection itself.
struct Connection {
    Connection(asio::io_context &context, std::uint64_t generation)
        : generation(generation), resolver(context), ws(context), connectTimer(context), pingTimer(context) {}

    // Queued item: a shared message buffer, or null for a ping, so pings keep their place among
    // messages.
    struct Outgoing {
        std::shared_ptr<const std::string> data;  // null for a ping
    };

    // Taken from Impl::generation at creation; sendBinary compares it, so a message meant for one
    // connection is never sent on its replacement.
    std::uint64_t generation;
    tcp::resolver resolver;
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer connectTimer;
    asio::steady_timer pingTimer;
    beast::flat_buffer buffer;
    std::deque<Outgoing> outbox;
    // True while a write or ping is in flight. Beast allows one write at a time, so queue starts
    // writeNext only when this is false.
    bool writing = false;
    // open is set once the handshake succeeds on the current connection; ended marks the
    // Connection as finished, and every handler returns early once it is set.
    bool open = false;
    bool ended = false;
    // Raised for each ping sent; reset by a pong frame or any received message.
    int unansweredPings = 0;

    // Cancels everything pending and closes the socket, so outstanding operations complete with an
    // error; the close error is ignored.
    void hardClose() {
        boost::system::error_code ec;
        resolver.cancel();
        connectTimer.cancel();
        pingTimer.cancel();
        beast::get_lowest_layer(ws).socket().close(ec);
    }
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

// Kept alive by the public object and by every pending handler through shared_from_this, so it
// outlives WebSocketClient until the last completion has run.
struct WebSocketClient::Impl : std::enable_shared_from_this<WebSocketClient::Impl> {
    explicit Impl(EventLoop &loop) : loop(loop), context(loop.context()), reconnectTimer(loop.context()) {}

    EventLoop &loop;
    asio::io_context &context;
    detail::CallbackGuard guard;
    OpenCallback openCallback;
    MessageCallback messageCallback;
    CloseCallback closeCallback;

    // Read from any thread by sendBinary and isConnected; openGeneration tags a message with the
    // connection that was open at call time.
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> openGeneration{0};

    // The rest is touched only on the loop thread.
    std::chrono::milliseconds pingInterval{0};
    std::optional<ReconnectPolicy> reconnect;
    std::size_t maxMessageSize = 64 * 1024 * 1024;
    std::chrono::milliseconds connectTimeout{10000};
    detail::Url url;
    Headers headers;
    bool active = false;  // between open() and close(): keep (re)connecting
    // Delay for the next reconnection; 0 means the policy minimum. It is reset to minDelay after
    // each successful open.
    std::chrono::milliseconds nextDelay{0};
    std::uint64_t attemptToken = 0;  // bumped to void a scheduled reconnection
    asio::steady_timer reconnectTimer;
    // The attempt or connection in use; null between a failure and the next attempt.
    ConnectionPtr current;
    // Counter behind Connection::generation, incremented per attempt.
    std::uint64_t generation = 0;

    void connect();
    void onConnected(const ConnectionPtr &c);
    void readNext(const ConnectionPtr &c);
    void armPing(const ConnectionPtr &c);
    void queue(const ConnectionPtr &c, Connection::Outgoing item);
    void writeNext(const ConnectionPtr &c);
    void end(const ConnectionPtr &c);
    void closeCurrent();
    void scheduleReconnect();
    void stopReconnecting();

    template <typename Fn>
    void callUser(const char *what, Fn &&fn) {
        // Every user callback runs through guard, which the destructor kills first; the callback
        // setters lock its mutex.
        guard.call([&] { detail::CallLogged(what, fn); });
    }
};

void WebSocketClient::Impl::connect() {
    // Making the new attempt current at once means any older Connection still finishing sees c !=
    // current in end and onConnected.
    auto c = std::make_shared<Connection>(context, ++generation);
    current = c;
    auto self = shared_from_this();
    c->connectTimer.expires_after(connectTimeout);
    // The timer spans resolve, connect and handshake until onConnected cancels it. hardClose makes
    // the pending step fail, and that step's handler then calls end.
    c->connectTimer.async_wait([c](const boost::system::error_code &ec) {
        if (!ec && !c->open && !c->ended) {
            c->hardClose();  // the pending step fails and ends the attempt
        }
    });
    c->resolver.async_resolve(
        url.host, url.port, [self, c](const boost::system::error_code &ec, const tcp::resolver::results_type &results) {
            // Each completion first checks ended, so results arriving after end or closeCurrent
            // are dropped.
            if (c->ended) return;
            if (ec) {
                self->end(c);
                return;
            }
            beast::get_lowest_layer(c->ws).async_connect(
                results, [self, c](const boost::system::error_code &cec, const tcp::endpoint &) {
                    if (c->ended) return;
                    if (cec) {
                        self->end(c);
                        return;
                    }
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ignored);
                    // Turns off the tcp_stream's own timeout; from here the websocket timeouts
                    // below apply, and idle detection is left to the ping timer.
                    beast::get_lowest_layer(c->ws).expires_never();
                    websocket::stream_base::timeout timeouts{};
                    timeouts.handshake_timeout = self->connectTimeout;
                    timeouts.idle_timeout = websocket::stream_base::none();
                    // Beast's own keep-alive pings are off, so the only pings are the ones armPing
                    // queues and counts.
                    timeouts.keep_alive_pings = false;
                    c->ws.set_option(timeouts);
                    c->ws.read_message_max(self->maxMessageSize);
                    // The headers are copied into the decorator, so a later open with other
                    // headers does not change this handshake.
                    c->ws.set_option(websocket::stream_base::decorator([headers = self->headers](websocket::request_type &req) {
                        for (const auto &[name, value] : headers) {
                            req.set(name, value);
                        }
                    }));
                    // A raw pointer is captured because the callback is stored inside c->ws;
                    // capturing the shared pointer would make the Connection own itself.
                    Connection *raw = c.get();
                    c->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
                        if (kind == websocket::frame_type::pong) {
                            raw->unansweredPings = 0;
                        }
                    });
                    c->ws.async_handshake(self->url.hostHeader, self->url.target,
                                          [self, c](const boost::system::error_code &hec) {
                                              if (c->ended) return;
                                              if (hec) {
                                                  self->end(c);
                                                  return;
                                              }
                                              self->onConnected(c);
                                          });
                });
        });
}

void WebSocketClient::Impl::onConnected(const ConnectionPtr &c) {
    // Stops the connect timer before the connection is marked open.
    c->connectTimer.cancel();
    // An attempt that finishes after being replaced is ended quietly, since end returns before
    // callbacks for a non-current connection.
    if (c != current) {
        end(c);
        return;
    }
    c->open = true;
    // openGeneration is stored before connected becomes true, so a sendBinary that sees connected
    // reads this generation or a later one.
    openGeneration = c->generation;
    connected = true;
    if (reconnect) {
        // A successful open resets the back-off, so the next failure waits minDelay again.
        nextDelay = reconnect->minDelay;
    }
    armPing(c);
    callUser("websocket client open callback", [&] {
        if (openCallback) openCallback();
    });
    // The open callback may have ended the connection; reading starts only if it is still live.
    if (!c->ended) {
        readNext(c);
    }
}

void WebSocketClient::Impl::readNext(const ConnectionPtr &c) {
    auto self = shared_from_this();
    // One read at a time: the next read is issued only after the callback has handled this
    // message, and only if the connection was not ended meanwhile.
    c->ws.async_read(c->buffer, [self, c](const boost::system::error_code &ec, std::size_t) {
        if (c->ended) return;
        if (ec) {
            self->end(c);
            return;
        }
        // Any incoming message counts as proof of life, like a pong.
        c->unansweredPings = 0;
        const std::string message = beast::buffers_to_string(c->buffer.data());
        // The buffer is emptied before the callback so the next read starts clean; message is a
        // separate string the callback may keep.
        c->buffer.consume(c->buffer.size());
        const bool binary = c->ws.got_binary();
        self->callUser("websocket client message callback", [&] {
            if (self->messageCallback) self->messageCallback(message, binary);
        });
        if (!c->ended) {
            self->readNext(c);
        }
    });
}

void WebSocketClient::Impl::armPing(const ConnectionPtr &c) {
    // Zero or a negative interval disables pinging; the interval is read again at each re-arm.
    if (pingInterval.count() <= 0) {
        return;
    }
    auto self = shared_from_this();
    c->pingTimer.expires_after(pingInterval);
    c->pingTimer.async_wait([self, c](const boost::system::error_code &ec) {
        if (ec || c->ended) return;
        // Example with the limit of 3: ticks one to three each send a ping and raise the count to
        // 3, and if nothing arrives the fourth tick ends the connection.
        if (c->unansweredPings >= kMaxUnansweredPings) {
            VX_LOG_WARN("websocket peer {}:{} left {} pings unanswered, closing", self->url.host, self->url.port,
                        c->unansweredPings);
            self->end(c);
            return;
        }
        ++c->unansweredPings;
        // The ping goes through the outbox so it never overlaps a message write.
        self->queue(c, Connection::Outgoing{nullptr});
        self->armPing(c);
    });
}

void WebSocketClient::Impl::queue(const ConnectionPtr &c, Connection::Outgoing item) {
    c->outbox.push_back(std::move(item));
    if (!c->writing) {
        writeNext(c);
    }
}

void WebSocketClient::Impl::writeNext(const ConnectionPtr &c) {
    // Precondition: the outbox is non-empty and no write is in flight.
    c->writing = true;
    auto self = shared_from_this();
    // The front item stays in the outbox while its write runs, which keeps its buffer alive; done
    // pops it afterwards.
    auto done = [self, c](const boost::system::error_code &ec, std::size_t = 0) {
        if (!c->outbox.empty()) {
            c->outbox.pop_front();
        }
        // On error or after the connection ended, the rest of the queue is dropped and writing
        // stops.
        if (ec || c->ended) {
            c->writing = false;
            c->outbox.clear();
            return;  // the pending read reports a broken connection
        }
        if (c->outbox.empty()) {
            c->writing = false;
        } else {
            self->writeNext(c);
        }
    };
    const auto &front = c->outbox.front();
    if (!front.data) {
        c->ws.async_ping({}, [done](const boost::system::error_code &ec) { done(ec); });
    } else {
        // Every data message goes out as a binary frame.
        c->ws.binary(true);
        c->ws.async_write(asio::buffer(*front.data), done);
    }
}

// Ends a connection or attempt that failed or broke.
void WebSocketClient::Impl::end(const ConnectionPtr &c) {
    // Runs once per connection even when several handlers report the same failure.
    if (c->ended) {
        return;
    }
    c->ended = true;
    const bool wasOpen = c->open;
    c->open = false;
    c->hardClose();
    // A replaced connection is closed quietly: no callback, no reconnection, and current is left
    // alone.
    if (c != current) {
        return;
    }
    current.reset();
    connected = false;
    // The close callback fires only for a connection that had opened; a failed attempt just leads
    // to the next one.
    if (wasOpen) {
        callUser("websocket client close callback", [&] {
            if (closeCallback) closeCallback();
        });
    }
    // The check on current covers a close callback that already started a new connection.
    if (active && !current) {
        scheduleReconnect();
    }
}

// Ends the current connection on request: a closing handshake when open.
void WebSocketClient::Impl::closeCurrent() {
    // current is taken out first, so this connection's later handlers and any end call see c !=
    // current.
    ConnectionPtr c = std::move(current);
    current.reset();
    if (!c || c->ended) {
        return;
    }
    c->ended = true;
    const bool wasOpen = c->open;
    c->open = false;
    connected = false;
    if (wasOpen) {
        c->pingTimer.cancel();
        // Unsent messages are dropped; a write under way keeps its buffer.
        c->outbox.erase(c->writing ? std::next(c->outbox.begin()) : c->outbox.begin(), c->outbox.end());
        // Sends a normal close frame, then hard-closes when that finishes, whatever the result;
        // the pending read then completes with an error and sees ended.
        c->ws.async_close(websocket::close_code::normal,
                          [c](const boost::system::error_code &) { c->hardClose(); });
        // The close callback runs at once, without waiting for the peer's close frame.
        callUser("websocket client close callback", [&] {
            if (closeCallback) closeCallback();
        });
    } else {
        // An attempt still connecting is aborted without a callback.
        c->hardClose();
    }
}

void WebSocketClient::Impl::scheduleReconnect() {
    // Without a policy, the client stops after the first failure or break.
    if (!reconnect) {
        active = false;
        return;
    }
    // Example with a 1 s minimum and 10 s maximum: delays run 1, 2, 4, 8, 10, 10 s, and nextDelay
    // always holds the one after this.
    const auto delay = nextDelay.count() > 0 ? nextDelay : reconnect->minDelay;
    nextDelay = std::min(delay * 2, reconnect->maxDelay);
    // The token lets stopReconnecting void this wait even if cancel comes too late to abort it.
    const std::uint64_t token = attemptToken;
    auto self = shared_from_this();
    reconnectTimer.expires_after(delay);
    reconnectTimer.async_wait([self, token](const boost::system::error_code &ec) {
        // Skips if the wait was cancelled or voided, the client is inactive, or a connection
        // already exists.
        if (ec || token != self->attemptToken || !self->active || self->current) {
            return;
        }
        self->connect();
    });
}

void WebSocketClient::Impl::stopReconnecting() {
    active = false;
    ++attemptToken;
    reconnectTimer.cancel();
}

WebSocketClient::WebSocketClient(std::shared_ptr<EventLoop> loop)
    : eventLoop(std::move(loop)), impl(std::make_shared<Impl>(*eventLoop)) {}

// guard.kill() runs on the calling thread before the teardown is queued, and the queued task holds
// its own reference to Impl.
WebSocketClient::~WebSocketClient() {
    impl->guard.kill();
    auto i = impl;
    eventLoop->runInLoop([i] {
        i->stopReconnecting();
        i->closeCurrent();
    });
}

void WebSocketClient::onOpen(OpenCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(impl->guard.mutex);
    impl->openCallback = std::move(callback);
}

void WebSocketClient::onMessage(MessageCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(impl->guard.mutex);
    impl->messageCallback = std::move(callback);
}

void WebSocketClient::onClose(CloseCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(impl->guard.mutex);
    impl->closeCallback = std::move(callback);
}

void WebSocketClient::setPingInterval(std::chrono::milliseconds interval) {
    auto i = impl;
    eventLoop->runInLoop([i, interval] { i->pingInterval = interval; });
}

void WebSocketClient::setReconnect(std::optional<ReconnectPolicy> policy) {
    if (policy) {
        // Clamps the policy: minDelay to at least 1 ms, and maxDelay to no less than minDelay, so
        // doubling always starts from a positive delay.
        policy->minDelay = std::max(policy->minDelay, std::chrono::milliseconds(1));
        policy->maxDelay = std::max(policy->maxDelay, policy->minDelay);
    }
    auto i = impl;
    eventLoop->runInLoop([i, policy] {
        i->reconnect = policy;
        i->nextDelay = policy ? policy->minDelay : std::chrono::milliseconds(0);
    });
}

void WebSocketClient::setMaxMessageSize(std::size_t bytes) {
    auto i = impl;
    eventLoop->runInLoop([i, bytes] { i->maxMessageSize = bytes; });
}

void WebSocketClient::setConnectTimeout(std::chrono::milliseconds timeout) {
    auto i = impl;
    eventLoop->runInLoop([i, timeout] { i->connectTimeout = timeout; });
}

int WebSocketClient::open(const std::string &url, const Headers &headers) {
    detail::Url parsed;
    // The URL is checked on the calling thread and the attempt starts later on the loop, so 0
    // means queued, not connected.
    if (!detail::ParseUrl(url, parsed) || parsed.scheme != "ws") {
        VX_LOG_ERROR("websocket client cannot use the URL '{}'", url);
        return -1;
    }
    auto i = impl;
    eventLoop->runInLoop([i, parsed, headers] {
        // Voids any scheduled reconnection and ends the previous connection before switching URL.
        i->stopReconnecting();
        i->closeCurrent();
        i->url = parsed;
        i->headers = headers;
        i->active = true;
        i->nextDelay = i->reconnect ? i->reconnect->minDelay : std::chrono::milliseconds(0);
        i->connect();
    });
    return 0;
}

void WebSocketClient::close() {
    auto i = impl;
    eventLoop->runInLoop([i] {
        i->stopReconnecting();
        i->closeCurrent();
    });
}

int WebSocketClient::sendBinary(const void *data, std::size_t size) {
    // connected is checked on the calling thread. The message may still be dropped on the loop if
    // that connection ended or was replaced meanwhile, while the caller already has a success
    // count.
    if (!impl->connected) {
        return -1;
    }
    const std::uint64_t generation = impl->openGeneration;
    // The bytes are copied now, so the caller may reuse its buffer once this returns.
    auto message = std::make_shared<const std::string>(static_cast<const char *>(data), size);
    auto i = impl;
    eventLoop->runInLoop([i, generation, message] {
        const ConnectionPtr &c = i->current;
        if (!c || !c->open || c->ended || c->generation != generation) {
            return;  // the connection it was meant for is gone
        }
        i->queue(c, Connection::Outgoing{message});
    });
    // Returns the size clamped to int, not a count of bytes actually sent.
    return static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
}

bool WebSocketClient::isConnected() const { return impl->connected; }

}  // namespace qelt::net

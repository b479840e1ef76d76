/*
 * Serves HTTP/1.1 and WebSocket over Boost.Beast. start() binds the listener on the first of
 * several worker loops, which accepts each socket onto the next worker in turn; an HttpSession
 * there reads one request at a time under header, body and time limits and answers it through a
 * route handler (on the loop or on a handler pool), a static file or a status page, then reads the
 * next request or half-closes and drains. An upgrade request hands the stream and connection slot
 * to a WsSession that reads messages, queues text frames under a byte cap and runs posted work one
 * at a time. All sessions share one ServerState, whose connection count the accept loop checks
 * against the limit.
 */
#include "qelt/net/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "net_util.h"
#include "qelt/common/logging.h"
#include "qelt/net/event_loop.h"
#include "static_files.h"

namespace qelt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct ServerState {
    HttpServerSettings settings;
    Router router;
    WebSocketService webSocket;
    // Live connections, counted by ConnectionSlot; the accept loop closes new sockets while this
    // is at the limit.
    std::atomic<int> connections{0};
    // 0 until start() computes it from maxConnections and the descriptor limit, and 0 again after
    // cleanup.
    std::atomic<int> connectionLimit{0};
    // The handler pools (settings.handlerThreads, then moreHandlerPools)
    // when settings.handlerThreads > 0; set while running.
    std::vector<std::unique_ptr<asio::thread_pool>> handlers;
    // Pool `number`, pool 0 for one the server lacks; null without pools.
    asio::thread_pool *pool(std::size_t number) const {
        if (handlers.empty()) {
            return nullptr;
        }
        // With two pools, for example, number 5 falls back to pool 0.
        return (number < handlers.size() ? handlers[number] : handlers.front()).get();
    }
};

// Holds one of the server's connection slots for as long as the connection
// lives, across the switch from HTTP to WebSocket.
struct ConnectionSlot {
    // Shared by the HTTP session and the WebSocket session it turns into, so the count drops only
    // when the last of them is destroyed.
    explicit ConnectionSlot(std::shared_ptr<ServerState> s) : state(std::move(s)) { ++state->connections; }
    ~ConnectionSlot() { --state->connections; }
    std::shared_ptr<ServerState> state;
};

// After refusing a request whose body was not read, the server shuts down its
// sending side and discards what the client still sends, so that closing does
// not reset the connection before the client has read the answer.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::chrono::seconds kLingerTime{3};

// A request's header, a chunk line or the trailer must fit in the read buffer
// at once; the buffer never grows past the header limit and this much more.
constexpr std::size_t kReadBufferSlack = 4096;

// Raises the soft limit on open descriptors to the hard one; returns the
// soft limit in force afterwards, 0 when it cannot be read.
rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        wanted = 1024 * 1024;  // the kernel's usual ceiling (fs.nr_open)
    }
    // Already high enough: nothing changes; an unlimited soft limit is returned as RLIM_INFINITY,
    // which ConnectionLimit ignores.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return limit.rlim_cur;
    }
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    // On failure the server keeps running with the old soft limit.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        VX_LOG_WARN("cannot raise the open file limit from {} to {}: {}", before, wanted, std::strerror(errno));
        return before;
    }
    return wanted;
}

// The connection cap that leaves room under the descriptor limit for served
// files, log files, database connections and the rest of the process.
int ConnectionLimit(int wanted, rlim_t descriptors) {
    if (descriptors == 0 || descriptors == RLIM_INFINITY) {
        return wanted;
    }
    // With 1024 descriptors: reserve max(64, 128) = 128 and room 896, so a wanted 10000 becomes
    // 896; with 50 descriptors the reserve exceeds them and the cap is 1.
    const rlim_t reserve = std::max<rlim_t>(64, descriptors / 8);
    const rlim_t room = descriptors > reserve ? descriptors - reserve : 1;
    // A wanted value of 0 or less still allows one connection.
    return static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(std::max(wanted, 1)), room));
}

std::string StatusPage(int status) {
    const std::string title = std::to_string(status) + " " + StatusReason(status);
    return "<!DOCTYPE html>\n<html>\n<head>\n  <title>" + title + "</title>\n</head>\n<body>\n  <center><h1>" + title +
           "</h1></center>\n</body>\n</html>\n";
}

bool IsParseError(const boost::system::error_code &ec) {
    // Any error in Beast's HTTP error category, which includes end_of_stream and partial_message;
    // the caller excludes those two.
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

std::shared_ptr<HttpRequest> MakeRequest(const http::request<http::string_body> &message, const tcp::endpoint &peer) {
    auto request = std::make_shared<HttpRequest>();
    request->method = std::string(message.method_string());
    request->url = std::string(message.target());
    detail::SplitTarget(request->url, request->path, request->query);
    request->queryParams = detail::ParseQuery(request->query);
    for (const auto &field : message) {
        std::string name(field.name_string());
        auto it = request->headers.find(name);
        // Repeated fields of one name are joined with ", " in arrival order, so two Accept lines
        // "a" and "b" give "a, b".
        if (it == request->headers.end()) {
            request->headers.emplace(std::move(name), std::string(field.value()));
        } else {
            it->second += ", ";
            it->second += field.value();
        }
    }
    request->body = message.body();
    request->clientIp = peer.address().to_string();
    request->clientPort = peer.port();
    return request;
}

class ServerChannel;

// A served WebSocket connection. Lives on one worker loop.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(beast::tcp_stream &&stream, asio::io_context &context, std::shared_ptr<ServerState> state,
              std::shared_ptr<ConnectionSlot> slot)
        : ws(std::move(stream)), context(context), state(std::move(state)), slot(std::move(slot)) {}

    void accept(http::request<http::string_body> &&message, std::shared_ptr<HttpRequest> request);
    // Counts `size` bytes as waiting; false (and the connection is dropped)
    // when that would pass the limit. Any thread.
    bool reserve(std::size_t size);
    void send(std::shared_ptr<const std::string> text);
    void close();
    // WebSocketChannel::post and busy. Any thread.
    void post(std::function<void()> work);
    bool busy() const { return unfinishedWorks > 0; }
    bool isOpen() const { return open; }
    asio::io_context &loopContext() { return context; }
    std::string peer;

private:
    void onAccept(const boost::system::error_code &ec);
    void readNext();
    void onRead(const boost::system::error_code &ec);
    void writeNext();
    void release(std::size_t size) { pending -= size; }
    void startNextWork();
    void runWork(const std::function<void()> &work);
    void drop();
    void finish();

    websocket::stream<beast::tcp_stream> ws;
    asio::io_context &context;
    std::shared_ptr<ServerState> state;
    std::shared_ptr<ConnectionSlot> slot;
    std::shared_ptr<HttpRequest> request;
    std::shared_ptr<ServerChannel> channel;
    http::request<http::string_body> upgrade;
    beast::flat_buffer buffer;
    // Messages waiting to be written; the front one is being written while writing is set.
    std::deque<std::shared_ptr<const std::string>> outbox;
    bool writing = false;
    bool closing = false;
    std::atomic<bool> open{false};
    std::atomic<std::size_t> pending{0};  // bytes accepted by send() and not yet written
    // Set once by reserve() when the cap would be passed; from then on sends are refused and the
    // connection is dropped.
    std::atomic<bool> overflowed{false};
    // The connection's works waiting for the handler pool, run one at a
    // time in order. (A strand would do, but it must not outlive the pool,
    // and sessions can.)
    std::mutex worksMutex;
    std::deque<std::function<void()>> works;  // guarded by worksMutex
    bool working = false;                     // guarded by worksMutex: a work is on the pool
    // Works posted and not yet counted off; busy() reads it from any thread.
    std::atomic<unsigned> unfinishedWorks{0};
};

class ServerChannel : public WebSocketChannel {
public:
    // The peer string is copied so peerAddress() still answers after the session is gone.
    explicit ServerChannel(const std::shared_ptr<WsSession> &session) : session(session), peer(session->peer) {}

    int send(const std::string &text) override {
        auto s = session.lock();
        // Bytes are reserved on the caller's thread before the message is queued, so the cap holds
        // across threads; the loop releases them once the message is written or discarded.
        if (!s || !s->isOpen() || !s->reserve(text.size())) {
            return -1;
        }
        auto shared = std::make_shared<const std::string>(text);
        if (s->loopContext().get_executor().running_in_this_thread()) {
            s->send(std::move(shared));
        } else {
            asio::post(s->loopContext(), [s, shared] { s->send(shared); });
        }
        // The message length, clamped to INT_MAX for huge messages.
        return static_cast<int>(std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()));
    }

    void post(std::function<void()> work) override {
        if (auto s = session.lock()) {
            s->post(std::move(work));
        }
    }

    bool busy() const override {
        auto s = session.lock();
        return s && s->busy();
    }

    void close() override {
        if (auto s = session.lock()) {
            asio::post(s->loopContext(), [s] { s->close(); });
        }
    }

    bool isConnected() const override {
        auto s = session.lock();
        return s && s->isOpen();
    }

    std::string peerAddress() const override { return peer; }

private:
    // Weak, so a channel kept by the application does not keep the session alive; once it is gone
    // every call does nothing or reports failure.
    std::weak_ptr<WsSession> session;
    std::string peer;
};

void WsSession::accept(http::request<http::string_body> &&message, std::shared_ptr<HttpRequest> req) {
    request = std::move(req);
    upgrade = std::move(message);
    // The deadline used for HTTP reads would otherwise still apply to the stream; the WebSocket
    // timeouts below take over.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    // The server sends no pings and closes no idle connection; only a 30 s handshake deadline
    // applies.
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(state->settings.maxWebSocketMessageSize);
    // The upgrade request is kept in a member because async_accept reads it after this call
    // returns.
    ws.async_accept(upgrade, [self = shared_from_this()](const boost::system::error_code &ec) { self->onAccept(ec); });
}

void WsSession::onAccept(const boost::system::error_code &ec) {
    // A failed handshake calls no callback; the session and its slot go away when the last handler
    // releases it.
    if (ec) {
        return;
    }
    open = true;
    // The channel holds only a weak pointer back; the session keeps the channel, so every callback
    // receives the same channel.
    channel = std::make_shared<ServerChannel>(shared_from_this());
    if (state->webSocket.onOpen) {
        detail::CallLogged("websocket open callback", [&] { state->webSocket.onOpen(channel, request); });
    }
    readNext();
}

void WsSession::readNext() {
    ws.async_read(buffer, [self = shared_from_this()](const boost::system::error_code &ec, std::size_t) {
        self->onRead(ec);
    });
}

void WsSession::onRead(const boost::system::error_code &ec) {
    if (ec) {
        // Any read error ends the session, including the one that follows a close handshake or a
        // drop(); finish() reports onClose once.
        finish();
        return;
    }
    // Copied out and the buffer emptied before the callback, so the buffer is ready for the next
    // read; text and binary messages are passed alike.
    const std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (state->webSocket.onMessage) {
        detail::CallLogged("websocket message callback", [&] { state->webSocket.onMessage(channel, message); });
    }
    readNext();
}

void WsSession::post(std::function<void()> work) {
    // Counted before queuing, so busy() is true from the moment the work is posted.
    ++unfinishedWorks;
    if (!state->pool(state->webSocket.workPool)) {
        // Without a pool the work runs on the session's own loop, in post order.
        asio::post(context, [self = shared_from_this(), work = std::move(work)] { self->runWork(work); });
        return;
    }
    std::lock_guard<std::mutex> lock(worksMutex);
    works.push_back(std::move(work));
    // Only one work per session is on the pool at a time; the next starts when it ends, which
    // keeps them in order.
    if (!working) {
        working = true;
        startNextWork();
    }
}

// With worksMutex held and a work waiting.
void WsSession::startNextWork() {
    // Only posts, so calling it again from the pool task while that task holds worksMutex does not
    // deadlock.
    asio::post(*state->pool(state->webSocket.workPool), [self = shared_from_this()] {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(self->worksMutex);
            work = std::move(self->works.front());
            self->works.pop_front();
        }
        self->runWork(work);
        // The lock is taken again to decide between stopping and starting the next work, so a
        // concurrent post() either sees working still set or starts the chain itself.
        std::lock_guard<std::mutex> lock(self->worksMutex);
        if (self->works.empty()) {
            self->working = false;
        } else {
            self->startNextWork();
        }
    });
}

void WsSession::runWork(const std::function<void()> &work) {
    detail::CallLogged("websocket work", work);
    // Counted off on the worker, behind the sends the work queued there, so
    // that nothing sent after the count drops can overtake them.
    asio::post(context, [self = shared_from_this()] { --self->unfinishedWorks; });
}

bool WsSession::reserve(std::size_t size) {
    const std::size_t limit = state->settings.maxWebSocketPendingBytes;
    std::size_t now = pending.load();
    // A compare-and-swap loop: now is reloaded on each failed exchange, so concurrent senders add
    // up exactly.
    do {
        if (overflowed) {
            return false;
        }
        // With nothing waiting any size is accepted; otherwise, with limit 1000, 800 waiting and
        // 300 more, 800 > 700 and the connection is dropped. size > limit is checked first so
        // limit - size cannot wrap.
        if (now > 0 && (size > limit || now > limit - size)) {
            // Only the first overflow logs and posts the drop.
            if (!overflowed.exchange(true)) {
                VX_LOG_WARN("websocket {}: {} bytes wait to be sent, {} more would pass the limit of {}; closing",
                            peer, now, size, limit);
                asio::post(context, [self = shared_from_this()] { self->drop(); });
            }
            return false;
        }
    } while (!pending.compare_exchange_weak(now, now + size));
    return true;
}

// A client that does not read would hold up a closing handshake as well:
// the connection is cut, and the pending read reports it.
void WsSession::drop() {
    boost::system::error_code ignored;
    // Shutting down and closing the socket ends the pending read with an error, which then reports
    // the close.
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
}

void WsSession::send(std::shared_ptr<const std::string> text) {
    // A message that is not queued gives back its reserved bytes.
    if (!open || closing || overflowed) {
        release(text->size());
        return;
    }
    outbox.push_back(std::move(text));
    if (!writing) {
        writeNext();
    }
}

void WsSession::writeNext() {
    writing = true;
    // Every queued message is sent as a text frame.
    ws.text(true);
    ws.async_write(asio::buffer(*outbox.front()),
                   [self = shared_from_this()](const boost::system::error_code &ec, std::size_t) {
                       // The written (or failed) front message is released and removed before
                       // anything else.
                       self->release(self->outbox.front()->size());
                       self->outbox.pop_front();
                       if (ec) {
                           self->writing = false;
                           // After a write error nothing more is written, and all queued bytes are
                           // released.
                           for (const auto &text : self->outbox) self->release(text->size());
                           self->outbox.clear();
                           return;  // the pending read reports the failure
                       }
                       if (self->outbox.empty()) {
                           self->writing = false;
                       } else {
                           self->writeNext();
                       }
                   });
}

void WsSession::close() {
    if (!open || closing) {
        return;
    }
    // Makes send() discard further messages; open stays true until the read fails, and onClose
    // comes from there.
    closing = true;
    ws.async_close(websocket::close_code::normal, [self = shared_from_this()](const boost::system::error_code &) {});
}

void WsSession::finish() {
    if (!open) {
        return;
    }
    // Cleared first so the close callback runs only once; isConnected() is already false inside
    // it.
    open = false;
    if (state->webSocket.onClose) {
        detail::CallLogged("websocket close callback", [&] { state->webSocket.onClose(channel); });
    }
}

// The handler's status, or 500 (with an empty reply) when it throws or gives
// no valid status.
int RunHandler(const HttpHandler &handler, HttpRequest &request, HttpResponse &response) {
    int status = 500;
    try {
        const int result = handler(request, response);
        // A handler returning 0 uses response.status; any other return value is the status. For
        // example, 0 with response.status 201 gives 201, while a return of 42 gives 500 with the
        // response reset.
        status = result == 0 ? response.status : result;
        if (status < 100 || status > 999) {
            VX_LOG_ERROR("http handler for {} {} returned status {}", request.method, request.path, status);
            status = 500;
            response = HttpResponse{};
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("http handler for {} {} failed: {}", request.method, request.path, e.what());
        response = HttpResponse{};
        status = 500;
    } catch (...) {
        VX_LOG_ERROR("http handler for {} {} failed with an unknown exception", request.method, request.path);
        response = HttpResponse{};
        status = 500;
    }
    return status;
}

// One HTTP connection: reads a request, answers it, and reads the next while
// the connection is kept alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket &&socket, asio::io_context &context, std::shared_ptr<ServerState> state)
        : stream(std::move(socket)),
          context(context),
          state(state),
          slot(std::make_shared<ConnectionSlot>(state)),
          buffer(state->settings.maxHeaderSize + kReadBufferSlack) {
        boost::system::error_code ec;
        // An error leaves peer as a default endpoint; the connection is still served.
        peer = stream.socket().remote_endpoint(ec);
        // Disables Nagle's algorithm, so small replies leave without delay.
        stream.socket().set_option(tcp::no_delay(true), ec);
    }

    void start() { readRequest(); }

private:
    void readRequest();
    void readHeader();
    void onHeader(const boost::system::error_code &ec);
    void readBody();
    void onRead(const boost::system::error_code &ec);
    void onReadError(const boost::system::error_code &ec);
    void dispatch(http::request<http::string_body> &&message);
    void serveStatic(const http::request<http::string_body> &message, const std::string &path);
    void sendReply(int status, const HttpResponse &response, unsigned version, bool keepAlive, bool head);
    void sendStatusPage(int status, unsigned version, bool keepAlive, bool head);
    template <typename Body>
    void write(http::response<Body> &&message);
    void closeAfterWrite();
    void drain();

    beast::tcp_stream stream;
    asio::io_context &context;
    std::shared_ptr<ServerState> state;
    std::shared_ptr<ConnectionSlot> slot;
    tcp::endpoint peer;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::size_t drained = 0;
};

void HttpSession::readRequest() {
    // A Beast parser handles one message, so each request gets a new one.
    parser.emplace();
    const auto &settings = state->settings;
    // The header limit is clamped to what the parser's 32-bit setting can hold.
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(settings.maxHeaderSize, std::numeric_limits<std::uint32_t>::max())));
    parser->body_limit(settings.maxBodySize);
    // Bytes left after the previous request belong to a pipelined next one, so no idle wait is
    // needed.
    if (buffer.size() > 0) {
        readHeader();  // the next request has begun already
        return;
    }
    // Idle between requests: wait for the first byte under the long limit.
    stream.expires_after(settings.keepAliveTimeout);
    // The first read asks for at most 4096 bytes, or less when the buffer's maximum is smaller.
    const std::size_t room = std::min<std::size_t>(buffer.max_size(), 4096);
    stream.async_read_some(buffer.prepare(room),
                           [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
                               if (ec) {
                                   self->onReadError(ec);
                                   return;
                               }
                               self->buffer.commit(n);
                               self->readHeader();
                           });
}

void HttpSession::readHeader() {
    // Once a byte has arrived, the whole header must come within requestHeaderTimeout.
    stream.expires_after(state->settings.requestHeaderTimeout);
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](const boost::system::error_code &ec, std::size_t) {
                                self->onHeader(ec);
                            });
}

void HttpSession::onHeader(const boost::system::error_code &ec) {
    if (ec) {
        onReadError(ec);
        return;
    }
    // The body is read under keepAliveTimeout.
    stream.expires_after(state->settings.keepAliveTimeout);
    const auto &message = parser->get();
    // 100 Continue is sent only when a body is still to come and the client asked for it; the
    // interim reply is kept alive by the handler's capture until written.
    if (!parser->is_done() && beast::iequals(message[http::field::expect], "100-continue")) {
        auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, message.version());
        http::async_write(stream, *interim,
                          [self = shared_from_this(), interim](const boost::system::error_code &wec, std::size_t) {
                              if (wec) {
                                  self->stream.socket().close();
                                  return;
                              }
                              self->readBody();
                          });
        return;
    }
    readBody();
}

void HttpSession::readBody() {
    if (parser->is_done()) {
        // A request whose body came with the header, or that has none, is dispatched without
        // another read.
        onRead({});
        return;
    }
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](const boost::system::error_code &ec, std::size_t) { self->onRead(ec); });
}

void HttpSession::onReadError(const boost::system::error_code &ec) {
    // After a failed read the request's own version may be unknown, so the error pages use
    // HTTP/1.1 and close the connection.
    const unsigned version = 11;
    if (ec == http::error::body_limit) {
        sendStatusPage(413, version, false, false);
    } else if (ec == http::error::header_limit) {
        sendStatusPage(431, version, false, false);
    } else if (ec != http::error::end_of_stream && ec != http::error::partial_message && IsParseError(ec)) {
        sendStatusPage(400, version, false, false);
    } else {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }
}

void HttpSession::onRead(const boost::system::error_code &ec) {
    if (ec) {
        onReadError(ec);
        return;
    }
    // No deadline while the handler runs; write() sets one for the reply.
    stream.expires_never();
    dispatch(parser->release());
}

void HttpSession::dispatch(http::request<http::string_body> &&message) {
    const auto &webSocket = state->webSocket;
    // An upgrade is taken only when a WebSocket service is enabled; otherwise it is handled like
    // any request.
    if (webSocket.enabled() && websocket::is_upgrade(message)) {
        auto request = MakeRequest(message, peer);
        // The stream and slot move into the WebSocket session; this HttpSession does nothing more
        // and is destroyed once its last handler returns.
        auto session = std::make_shared<WsSession>(std::move(stream), context, state, std::move(slot));
        session->peer = peer.address().to_string() + ":" + std::to_string(peer.port());
        session->accept(std::move(message), std::move(request));
        return;
    }

    const unsigned version = message.version();
    const bool keepAlive = message.keep_alive();
    const bool head = message.method() == http::verb::head;
    auto request = MakeRequest(message, peer);
    std::size_t poolNumber = 0;
    // The handler pointer points into the router held by ServerState, which the pool task keeps
    // alive through self->state.
    const HttpHandler *handler =
        state->router.match(request->method, request->path, request->pathParams, &poolNumber);
    if (!handler) {
        // Unrouted GET and HEAD requests go to the static files; other methods get 404.
        if (message.method() == http::verb::get || head) {
            serveStatic(message, request->path);
        } else {
            sendStatusPage(404, version, keepAlive, head);
        }
        return;
    }
    asio::thread_pool *pool = state->pool(poolNumber);
    // Without pools the handler runs on this worker loop and blocks it until it returns.
    if (!pool) {
        HttpResponse response;
        const int status = RunHandler(*handler, *request, response);
        sendReply(status, response, version, keepAlive, head);
        return;
    }
    // The connection reads nothing more until its reply is written, so the
    // session is left alone while the handler runs on the pool.
    asio::post(*pool, [self = shared_from_this(), handler, request, version, keepAlive, head] {
        auto response = std::make_shared<HttpResponse>();
        const int status = RunHandler(*handler, *request, *response);
        // The reply is written from the session's own loop, the only thread that uses the stream.
        asio::post(self->context, [self, response, status, version, keepAlive, head] {
            self->sendReply(status, *response, version, keepAlive, head);
        });
    });
}

void HttpSession::sendReply(int status, const HttpResponse &response, unsigned version, bool keepAlive, bool head) {
    // Failures without a text body are answered with the status page.
    if (status >= 400 && response.body.empty()) {
        sendStatusPage(status, version, keepAlive, head);
        return;
    }
    http::response<http::string_body> reply;
    reply.version(version);
    reply.result(static_cast<unsigned>(status));
    reply.reason(StatusReason(status));
    for (const auto &[name, value] : response.headers) {
        // Added first, so the Content-Type set below replaces any the handler gave.
        reply.insert(name, value);
    }
    reply.keep_alive(keepAlive);
    // 1xx, 204 and 304 replies carry no body and no length: whatever content
    // the handler wrote is dropped.
    if (status < 200 || status == 204 || status == 304) {
        reply.erase(http::field::content_length);
        reply.erase(http::field::transfer_encoding);
        write(http::response<http::empty_body>(std::move(reply.base())));
        return;
    }
    reply.set(http::field::content_type, response.effectiveContentType());
    reply.body() = response.serializedBody();
    // Sets Content-Length from the body, so a HEAD reply keeps the length of the body it leaves
    // out.
    reply.prepare_payload();
    if (head) {
        write(http::response<http::empty_body>(std::move(reply.base())));
    } else {
        write(std::move(reply));
    }
}

void HttpSession::sendStatusPage(int status, unsigned version, bool keepAlive, bool head) {
    HttpResponse page;
    page.setText(StatusPage(status), "text/html");
    sendReply(status, page, version, keepAlive, head);
}

void HttpSession::serveStatic(const http::request<http::string_body> &message, const std::string &path) {
    const unsigned version = message.version();
    const bool keepAlive = message.keep_alive();
    const bool head = message.method() == http::verb::head;
    const detail::StaticFile file =
        detail::ResolveStaticFile(state->router.documentRoot, state->router.homePage, path);
    if (file.status != 200) {
        sendStatusPage(file.status, version, keepAlive, head);
        return;
    }
    http::file_body::value_type body;
    beast::error_code ec;
    // Opened before the reply is built, so an unreadable file gets 404 rather than a 200.
    body.open(file.path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
        sendStatusPage(404, version, keepAlive, head);
        return;
    }
    const auto size = body.size();
    http::response<http::file_body> reply{std::piecewise_construct, std::make_tuple(std::move(body)),
                                          std::make_tuple(http::status::ok, version)};
    reply.set(http::field::content_type, file.contentType);
    reply.content_length(size);
    reply.keep_alive(keepAlive);
    if (head) {
        write(http::response<http::empty_body>(std::move(reply.base())));
    } else {
        write(std::move(reply));
    }
}

template <typename Body>
void HttpSession::write(http::response<Body> &&message) {
    // The message lives on the heap, kept by the handler's capture until async_write completes.
    auto shared = std::make_shared<http::response<Body>>(std::move(message));
    // The whole reply must be written within keepAliveTimeout.
    stream.expires_after(state->settings.keepAliveTimeout);
    http::async_write(stream, *shared,
                      [self = shared_from_this(), shared](const boost::system::error_code &ec, std::size_t) {
                          if (ec) {
                              self->stream.close();
                              return;
                          }
                          // keep_alive() reflects the request, or is false for error pages; a
                          // closing reply goes to the linger path.
                          if (!shared->keep_alive()) {
                              self->closeAfterWrite();
                              return;
                          }
                          self->readRequest();
                      });
}

void HttpSession::closeAfterWrite() {
    boost::system::error_code ec;
    // Half-close: the client sees the end of the reply while its remaining bytes are still read.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        stream.close();
        return;
    }
    // Pipelined bytes already buffered are discarded.
    buffer.clear();
    drained = 0;
    stream.expires_after(kLingerTime);
    drain();
}

void HttpSession::drain() {
    // The prepared space is never committed, so the same at most 16 KiB are reused and the buffer
    // does not grow.
    auto space = buffer.prepare(std::min<std::size_t>(16 * 1024, buffer.max_size()));
    stream.async_read_some(space, [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
        self->drained += n;
        // A client still sending a 5 MiB body, for example, is cut off after 1 MiB or 3 s,
        // whichever comes first.
        if (ec || self->drained >= kLingerBytes) {
            self->stream.close();  // end of stream, time or byte cap reached
            return;
        }
        self->drain();
    });
}

}  // namespace

struct HttpServer::Impl {
    std::shared_ptr<ServerState> state;
    std::vector<std::unique_ptr<EventLoopThread>> workers;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> retryTimer;
    // Index of the worker that gets the next accepted socket; touched only by accept(), which
    // always runs on the first worker.
    std::size_t nextWorker = 0;
    // Atomic because port() may be called from any thread while start() or cleanup() sets it.
    std::atomic<unsigned short> boundPort{0};
    bool running = false;

    void accept();
    void cleanup();
};

void HttpServer::Impl::accept() {
    // The socket is accepted directly onto the chosen worker's context, so its session lives on
    // that loop; with 3 workers sockets go to 0, 1, 2, 0 and so on.
    auto &target = workers[nextWorker]->loop()->context();
    nextWorker = (nextWorker + 1) % workers.size();
    acceptor->async_accept(target, [this, &target](const boost::system::error_code &ec, tcp::socket socket) {
        // Cancellation or a closed acceptor means the server is stopping, and the accept chain
        // ends here.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors or similar: wait a little instead of spinning.
            VX_LOG_WARN("http server accept failed: {}", ec.message());
            retryTimer->expires_after(std::chrono::milliseconds(100));
            retryTimer->async_wait([this](const boost::system::error_code &tec) {
                if (!tec) accept();
            });
            return;
        }
        // At the limit the socket is closed at once, without a reply, and accepting goes on.
        if (state->connections.load() >= state->connectionLimit.load()) {
            boost::system::error_code ignored;
            socket.close(ignored);
        } else {
            auto session = std::make_shared<HttpSession>(std::move(socket), target, state);
            // Started on the target worker's thread, since this handler runs on the first worker.
            asio::post(target, [session] { session->start(); });
        }
        accept();
    });
}

void HttpServer::Impl::cleanup() {
    // All loops are stopped before any is joined, so they shut down together; the acceptor and its
    // timer are reset only after every loop has ended, so no handler still uses them.
    for (auto &worker : workers) {
        worker->stop();
    }
    for (auto &worker : workers) {
        worker->join();
    }
    // Running handlers finish (their replies stay queued on the stopped
    // loops); the ones not started are dropped.
    for (auto &pool : state->handlers) {
        // Pools stop after the loops have ended, so no session can post new work into them while
        // they shut down.
        pool->stop();
    }
    for (auto &pool : state->handlers) {
        pool->join();
    }
    state->handlers.clear();
    retryTimer.reset();
    acceptor.reset();
    workers.clear();
    // Reset so port() and connectionLimit() read 0 after a stop, and start() can run again.
    boundPort = 0;
    state->connectionLimit = 0;
    running = false;
}

HttpServer::HttpServer(HttpServerSettings settings, Router router, WebSocketService webSocket)
    : impl(std::make_unique<Impl>()) {
    impl->state = std::make_shared<ServerState>();
    impl->state->settings = std::move(settings);
    impl->state->router = std::move(router);
    impl->state->webSocket = std::move(webSocket);
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string *error) {
    // Every failure after the workers exist goes through cleanup(), leaving the server as it was
    // before start().
    auto fail = [&](const std::string &text) {
        if (error) *error = text;
        impl->cleanup();
        return false;
    };
    if (impl->running) {
        if (error) *error = "server already running";
        return false;
    }
    const auto &settings = impl->state->settings;
    // At least one worker loop, which also runs the acceptor.
    const int count = std::max(1, settings.workerThreads);
    for (int i = 0; i < count; ++i) {
        impl->workers.push_back(std::make_unique<EventLoopThread>());
    }
    auto &context = impl->workers.front()->loop()->context();
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    // A literal address is used as is; anything else is resolved synchronously and its first
    // result taken.
    const auto address = asio::ip::make_address(settings.host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, settings.port);
    } else {
        tcp::resolver resolver(context);
        auto results = resolver.resolve(settings.host, std::to_string(settings.port), ec);
        if (ec || results.empty()) {
            return fail("cannot resolve host '" + settings.host + "': " + ec.message());
        }
        endpoint = results.begin()->endpoint();
    }
    impl->acceptor = std::make_unique<tcp::acceptor>(context);
    impl->retryTimer = std::make_unique<asio::steady_timer>(context);
    auto &acceptor = *impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Lets the server bind again to a port with connections still in TIME_WAIT from an earlier
    // run.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail("cannot listen on " + settings.host + ":" + std::to_string(settings.port) + ": " + ec.message());
    }
    // The real port, which differs from settings.port when that is 0.
    impl->boundPort = acceptor.local_endpoint(ec).port();
    const rlim_t descriptors = RaiseDescriptorLimit();
    impl->state->connectionLimit = ConnectionLimit(settings.maxConnections, descriptors);
    VX_LOG_INFO("http server on {}:{} takes at most {} connections (open file limit {})", settings.host,
                impl->boundPort.load(), impl->state->connectionLimit.load(), descriptors);
    try {
        if (settings.handlerThreads > 0) {
            impl->state->handlers.push_back(
                std::make_unique<asio::thread_pool>(static_cast<std::size_t>(settings.handlerThreads)));
            // Extra pools exist only alongside the main one, and each gets at least one thread.
            for (const int threads : settings.moreHandlerPools) {
                impl->state->handlers.push_back(
                    std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, threads))));
            }
        }
        for (auto &worker : impl->workers) {
            // Creating a thread can throw; the catch below turns that into a failed start.
            worker->start();
        }
    } catch (const std::exception &e) {
        return fail(std::string("cannot start worker threads: ") + e.what());
    }
    impl->running = true;
    Impl *state = impl.get();
    // accept() runs on the first worker, the acceptor's own loop; the raw pointer is captured
    // because stop() joins that loop before the Impl goes away.
    impl->workers.front()->loop()->post([state] { state->accept(); });
    return true;
}

void HttpServer::stop() {
    if (!impl->running) {
        return;
    }
    impl->cleanup();
}

bool HttpServer::isRunning() const { return impl->running; }

unsigned short HttpServer::port() const { return impl->boundPort; }

int HttpServer::connectionLimit() const { return impl->state->connectionLimit; }

}  // namespace qelt::net

// HTTP/1.1 server with a served WebSocket on the same port.
//
// Worker threads each run an event loop that reads, dispatches and writes its
// connections; with the default of one worker and no handler pool every
// handler and every WebSocket callback runs on that one thread, one at a time,
// in arrival order. With a handler pool, route handlers run concurrently; with
// further pools, each route runs on the pool it was added with.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qelt/net/http_message.h"
#include "qelt/net/router.h"

namespace qelt::net {

struct HttpServerSettings {
    std::string host = "0.0.0.0";
    unsigned short port = 0;  // 0 picks a free port; see HttpServer::port()
    int workerThreads = 1;
    // Threads that run the route handlers (pool 0); 0 runs each handler on
    // its connection's worker. With a pool, a slow handler holds one pool
    // thread and the workers go on reading and writing every other connection.
    int handlerThreads = 0;
    // The thread counts of further handler pools, numbered from 1 (a route's
    // pool, Router::add), used only beside pool 0: routes whose handlers may
    // wait long run on pools of their own and hold no thread of the others.
    // A route of a pool the server lacks runs on pool 0.
    std::vector<int> moreHandlerPools;
    // Connections past it are closed at once. start() raises the process's
    // soft descriptor limit to the hard one and lowers the cap in force to
    // leave descriptors for everything else (see connectionLimit()).
    int maxConnections = 1024;
    std::size_t maxHeaderSize = 64 * 1024;               // past it: 431 and close
    std::size_t maxBodySize = 8 * 1024 * 1024;           // past it: 413 and close
    std::size_t maxWebSocketMessageSize = 16 * 1024 * 1024;  // past it: the WebSocket is closed
    // Bytes queued for one WebSocket client that does not read; a send that
    // would go past it fails and closes the connection. A message is always
    // taken when nothing waits.
    std::size_t maxWebSocketPendingBytes = 4 * 1024 * 1024;
    // An HTTP connection idle this long between requests (or stalled in a
    // body) is closed; WebSocket connections are never timed out.
    std::chrono::seconds keepAliveTimeout{75};
    // A request's header must arrive whole within this time of its first byte.
    std::chrono::seconds requestHeaderTimeout{10};
};

class WebSocketChannel;
using WebSocketChannelPtr = std::shared_ptr<WebSocketChannel>;

// One served WebSocket connection.
class WebSocketChannel {
public:
    virtual ~WebSocketChannel() = default;
    // Queues one complete text message; returns its size, or -1 when the
    // connection is closed or the message would put it past its limit of
    // waiting bytes (the connection is then closed). Callable from any thread
    // while the server runs.
    virtual int send(const std::string &text) = 0;
    // Runs `work` away from the connection's worker, for a message that may
    // wait: on the server's handler pool, or on the worker after the current
    // callback when the server has no pool. One connection's works run one at
    // a time in the order posted, and what a work sends goes out before
    // anything sent after it has finished. Any thread.
    virtual void post(std::function<void()> work) = 0;
    // True from post() until that work has finished and its messages are
    // queued; a message that must keep its place behind the works of its
    // connection is posted while this holds.
    virtual bool busy() const = 0;
    // Starts the closing handshake.
    virtual void close() = 0;
    virtual bool isConnected() const = 0;
    virtual std::string peerAddress() const = 0;
};

// Callbacks of the served WebSocket, run on the connection's worker thread,
// which serves every other connection of that worker too: a callback hands
// what may wait to WebSocketChannel::post. Unset callbacks are skipped.
// Upgrade requests are refused when none is set.
struct WebSocketService {
    std::function<void(const WebSocketChannelPtr &, const std::shared_ptr<HttpRequest> &)> onOpen;
    std::function<void(const WebSocketChannelPtr &, const std::string &message)> onMessage;
    std::function<void(const WebSocketChannelPtr &)> onClose;
    // The handler pool that WebSocketChannel::post runs works on (as a
    // route's pool).
    std::size_t workPool = 0;

    bool enabled() const { return onOpen || onMessage || onClose; }
};

class HttpServer {
public:
    HttpServer(HttpServerSettings settings, Router router, WebSocketService webSocket = {});
    // Stops the server.
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds and listens, starts the workers and returns without waiting for
    // requests. False (with the reason in *error) when the address cannot be
    // used or the server already runs.
    bool start(std::string *error = nullptr);
    // Closes the listener and every connection (without close callbacks) and
    // joins the workers. The server may be started again.
    void stop();
    bool isRunning() const;
    // The bound port (useful with port 0), 0 when not running.
    unsigned short port() const;
    // The connection cap in force while running: maxConnections, lowered to
    // what the descriptor limit allows; 0 when not running.
    int connectionLimit() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace qelt::net

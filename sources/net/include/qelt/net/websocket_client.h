// WebSocket client (ws:// URLs) living on an EventLoop, with keep-alive pings
// and automatic reconnection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qelt/net/event_loop.h"
#include "qelt/net/http_message.h"

namespace qelt::net {

// After every close (or failed attempt) of an opened client the next attempt
// waits `minDelay`, then twice the previous wait, up to `maxDelay`, with no
// limit on the number of attempts; a successful connection resets the wait.
struct ReconnectPolicy {
    std::chrono::milliseconds minDelay{1000};
    std::chrono::milliseconds maxDelay{10000};
};

class WebSocketClient {
public:
    using OpenCallback = std::function<void()>;
    using MessageCallback = std::function<void(const std::string &message, bool binary)>;
    using CloseCallback = std::function<void()>;

    // The loop runs every callback and all socket work.
    explicit WebSocketClient(std::shared_ptr<EventLoop> loop);
    // Closes the connection; no callback runs once the destructor returned.
    // A derived class whose callbacks use its own members should call close()
    // (or stop the loop) in its own destructor.
    virtual ~WebSocketClient();
    WebSocketClient(const WebSocketClient &) = delete;
    WebSocketClient &operator=(const WebSocketClient &) = delete;

    // Callbacks run on the loop. Each open is followed by exactly one close,
    // also when close() or open() ends the connection; failed attempts call
    // neither. Messages arrive whole.
    void onOpen(OpenCallback callback);
    void onMessage(MessageCallback callback);
    void onClose(CloseCallback callback);

    // A ping every `interval` on connections opened from now on (0, the
    // default, sends none); a connection whose peer left 3 pings in a row
    // unanswered (nothing received since) is closed.
    void setPingInterval(std::chrono::milliseconds interval);
    void setReconnect(std::optional<ReconnectPolicy> policy);
    void setMaxMessageSize(std::size_t bytes);  // default 64 MiB; larger messages close the connection
    void setConnectTimeout(std::chrono::milliseconds timeout);  // default 10 s per attempt

    // Closes any earlier connection and starts connecting to a ws:// URL with
    // the extra upgrade-request headers. Returns 0 once the attempt is under
    // way (the result comes through the callbacks), -1 for a URL that cannot
    // be used.
    int open(const std::string &url, const Headers &headers = {});
    // Closes the connection and ends reconnection until the next open().
    void close();

    // Hands one binary message to the loop. Returns its size when connected,
    // -1 otherwise. Callable from any thread.
    int sendBinary(const void *data, std::size_t size);
    int sendBinary(const std::string &data) { return sendBinary(data.data(), data.size()); }

    // Whether a connection is open. Callable from any thread.
    bool isConnected() const;

    const std::shared_ptr<EventLoop> &loop() const { return eventLoop; }

private:
    struct Impl;
    std::shared_ptr<EventLoop> eventLoop;
    std::shared_ptr<Impl> impl;
};

}  // namespace qelt::net

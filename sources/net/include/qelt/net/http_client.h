// Asynchronous HTTP/1.1 client (http:// URLs) living on an EventLoop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "qelt/net/event_loop.h"
#include "qelt/net/http_message.h"

namespace qelt::net {

struct HttpClientRequest {
    std::string method = "GET";
    std::string url;  // full URL, e.g. "http://127.0.0.1:9780/api?x=1"
    Headers headers;
    std::string body;
    std::chrono::milliseconds timeout{60000};  // whole exchange, connection included
};

struct HttpClientResponse {
    int status = 0;
    Headers headers;
    std::string body;

    std::string header(std::string_view name) const;
};

// Called on the loop with the response, or with null when the URL is unusable,
// the connection fails, the time limit passes or the response is too large.
using HttpClientCallback = std::function<void(const std::shared_ptr<HttpClientResponse> &response)>;

class HttpClient {
public:
    explicit HttpClient(std::shared_ptr<EventLoop> loop);
    // Abandons the requests in flight; their callbacks no longer run.
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Starts one request; any number may be in flight. Callable from any thread.
    void send(HttpClientRequest request, HttpClientCallback callback);
    // Largest accepted response body; default 256 MiB.
    void setMaxResponseSize(std::size_t bytes);

    const std::shared_ptr<EventLoop> &loop() const { return eventLoop; }

private:
    struct Impl;
    std::shared_ptr<EventLoop> eventLoop;
    std::shared_ptr<Impl> impl;
};

}  // namespace qelt::net

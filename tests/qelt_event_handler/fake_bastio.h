// Stand-in for the surveillance application's event endpoint: a WebSocket
// server on 127.0.0.1 that accepts "/ws/<endpoint>/v1", records the frames
// it receives, sends frames to the current connection, and can drop the
// connection or stop listening for a while.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexa_test/test_env.h"

namespace fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One WebSocket message. The binary flag comes from got_binary when a frame is received, or is
// chosen by the caller when one is sent.
struct Frame {
    std::string data;
    bool binary;
};

// All socket work runs on the worker thread inside io. Test threads reach it only by posting to
// io, and they read results from frames and opened under mutex, woken through changed.
class FakeBastio {
public:
    explicit FakeBastio(std::string endpoint = "vexahub") : endpoint(std::move(endpoint)), acceptor(io) {
        // Port 0 lets the OS pick a free port. It is read back before the worker starts, so Url
        // works as soon as construction returns.
        Listen(0);
        // io.run keeps running while the work guard is alive, even when no handler is pending.
        worker = std::thread([this] { io.run(); });
    }

    // Closing the acceptor and dropping the session make their pending handlers fail, which ends
    // the accept loop and the session's read loop.
    ~FakeBastio() {
        asio::post(io, [this] {
            boost::system::error_code ec;
            acceptor.close(ec);
            if (auto s = current.lock()) {
                s->Drop();
            }
            work.reset();
        });
        io.stop();
        worker.join();
    }

    // The path must match the target that OnRequest checks. A UrlFor with any other endpoint gets
    // a 404 and is dropped.
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws/" + endpoint + "/v1"; }
    std::string UrlFor(const std::string &otherEndpoint) const {
        return "ws://127.0.0.1:" + std::to_string(port) + "/ws/" + otherEndpoint + "/v1";
    }

    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

    // Waits until `pred` holds for the frames received.
    bool WaitFor(const std::function<bool(const std::vector<Frame> &)> &pred,
                 std::chrono::milliseconds timeout = vexa_test::kWaitLimit) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is rechecked after each notify, and the call returns false if the timeout
        // passes first.
        return changed.wait_for(lock, timeout, [&] { return pred(frames); });
    }
    bool WaitFrames(std::size_t n) {
        return WaitFor([n](const std::vector<Frame> &f) { return f.size() >= n; });
    }
    bool WaitOpened(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, vexa_test::kWaitLimit, [&] { return opened >= n; });
    }
    int Opened() {
        std::lock_guard<std::mutex> lock(mutex);
        return opened;
    }

    void Send(const std::string &data, bool binary = true) {
        // data is copied into the lambda because it runs later on the server thread. With no live
        // connection, the frame is discarded.
        asio::post(io, [this, data, binary] {
            if (auto s = current.lock()) {
                s->Send(data, binary);
            }
        });
    }

    // Cuts the current connection without a closing handshake.
    void DropConnection() {
        asio::post(io, [this] {
            if (auto s = current.lock()) {
                s->Drop();
            }
        });
    }

    // Turns connections away until StartListening. The port stays held (each
    // connection is closed at once), so no other socket can take it meanwhile.
    void StopListening() {
        // Sync waits until refusing is set, so any connection attempt made after this returns is
        // turned away.
        Sync([this] {
            refusing = true;
            if (auto s = current.lock()) {
                s->Drop();
            }
        });
    }
    void StartListening() {
        Sync([this] { refusing = false; });
    }

private:
    // Each pending handler holds a shared_ptr to the session. The session is freed once a read or
    // write fails and no handler re-arms.
    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(tcp::socket socket, FakeBastio &owner) : ws(std::move(socket)), owner(owner) {}

        void Start() {
            http::async_read(ws.next_layer(), buffer, request,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
        }

        void Send(const std::string &data, bool binary) {
            outgoing.push_back({data, binary});
            // Beast allows only one outstanding async_write. A new write starts only when the
            // queue was empty; otherwise the running chain picks the frame up.
            if (outgoing.size() == 1) {
                WriteNext();
            }
        }

        void Drop() {
            boost::system::error_code ec;
            // Shutdown and close make the pending read fail, which ends the session without a
            // WebSocket close frame.
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(ws).socket().close(ec);
        }

    private:
        void OnRequest(beast::error_code ec) {
            if (ec) {
                return;
            }
            // Anything other than an upgrade to this endpoint's path gets a 404, with HTTP version
            // 11 meaning 1.1, and then the socket is dropped.
            if (!websocket::is_upgrade(request) || request.target() != "/ws/" + owner.endpoint + "/v1") {
                auto response = std::make_shared<http::response<http::string_body>>(http::status::not_found, 11);
                response->prepare_payload();
                // The lambda captures response so the message outlives the asynchronous write.
                http::async_write(ws.next_layer(), *response,
                                  [self = shared_from_this(), response](beast::error_code, std::size_t) {
                                      self->Drop();
                                  });
                return;
            }
            ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
                if (ec) {
                    return;
                }
                // The newest handshaken session replaces the previous one as the target of Send
                // and Drop.
                self->owner.current = self;
                {
                    std::lock_guard<std::mutex> lock(self->owner.mutex);
                    ++self->owner.opened;
                }
                self->owner.changed.notify_all();
                self->buffer.consume(self->buffer.size());
                self->ReadNext();
            });
        }

        void ReadNext() {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) {
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(self->owner.mutex);
                    self->owner.frames.push_back({beast::buffers_to_string(self->buffer.data()), self->ws.got_binary()});
                }
                self->owner.changed.notify_all();
                // The buffer is emptied so the next read does not append to this frame.
                self->buffer.consume(self->buffer.size());
                self->ReadNext();
            });
        }

        void WriteNext() {
            // The text or binary mode is set per message, just before its write.
            ws.binary(outgoing.front().binary);
            ws.async_write(asio::buffer(outgoing.front().data), [self = shared_from_this()](beast::error_code ec,
                                                                                            std::size_t) {
                if (ec) {
                    // After a write error, the queued frames are discarded and the write chain
                    // stops.
                    self->outgoing.clear();
                    return;
                }
                self->outgoing.pop_front();
                if (!self->outgoing.empty()) {
                    self->WriteNext();
                }
            });
        }

        websocket::stream<beast::tcp_stream> ws;
        FakeBastio &owner;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        std::deque<Frame> outgoing;
    };

    void Listen(unsigned short wanted) {
        tcp::endpoint where(asio::ip::make_address("127.0.0.1"), wanted);
        acceptor.open(where.protocol());
        // reuse_address lets the port be bound again while old connections linger in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(where);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        Accept();
    }

    void Accept() {
        // The accept re-arms after every connection and stops only when an error occurs, such as
        // the acceptor being closed.
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) {
                return;
            }
            if (refusing) {
                // The socket is accepted and closed at once, so the client sees a closed
                // connection while the port stays bound.
                socket.close(ec);
            } else {
                std::make_shared<Session>(std::move(socket), *this)->Start();
            }
            Accept();
        });
    }

    // Runs fn on the server's thread and waits for it.
    void Sync(std::function<void()> fn) {
        std::promise<void> done;
        // Capturing by reference is valid because Sync blocks until set_value, after fn has
        // finished.
        asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::string endpoint;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor;
    unsigned short port = 0;
    bool refusing = false;  // touched on the server's thread only
    std::thread worker;
    // The pointer is weak so a session that has ended is freed, and lock then yields null.
    std::weak_ptr<Session> current;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Frame> frames;
    // Counts completed WebSocket handshakes, which WaitOpened compares against.
    int opened = 0;
};

}  // namespace fake

/*
 * Runs a loopback HTTP and WebSocket server for tests. One thread accepts connections and starts a
 * serving thread per socket; that thread reads one HTTP request and either answers it with the
 * configured list status and body, or upgrades "/ws/events" to a WebSocket session. Settings,
 * recorded targets, received client messages, open sessions and their outboxes all live in Impl
 * under one mutex. The condition variable is notified whenever targets, registers or connections
 * grow, so the WaitFor calls can block until a count is reached. Pushes append to each session's
 * outbox, which its serving thread drains between 10 ms polls.
 */
#include "fake_asset_service.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "qelt/qmx/qmx_message.h"

namespace facedata_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

struct FakeAssetService::Impl {
    // One per open WebSocket; the serving thread drains the outbox and checks close on every loop
    // pass, while Push and DropConnections change them from test threads under the mutex.
    struct Session {
        // Each entry is a payload and whether to send it as a binary frame.
        std::deque<std::pair<std::string, bool>> outbox;
        bool close = false;
    };

    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    unsigned short port = 0;

    // Guards every field below and the contents of each Session; it is mutable so the const
    // accessors and waits can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool stopping = false;
    // Until SetList is called, list requests get 200 with an empty "data" array.
    int status = 200;
    std::string body = "{\"data\":[]}";
    // ServeList holds each reply this long and wakes early only when stopping.
    std::chrono::milliseconds delay{0};
    // Request target of every non-WebSocket request, in arrival order, kept for the life of the
    // service.
    std::vector<std::string> targets;
    // A null value, which is the default, means register messages get no reply.
    json registerResponse;
    std::vector<Received> registers;
    std::vector<std::shared_ptr<Session>> sessions;
    // Native handles of sockets still being served, so the destructor can shut them down to
    // unblock reads.
    std::vector<int> openFds;
    // Counts WebSocket sessions ever accepted and is never decremented, unlike sessions.
    std::size_t connections = 0;
    std::vector<std::thread> threads;
    std::thread acceptThread;

    // Returns the predicate's value when the wait ends; the predicate runs with the mutex held, so
    // it may read shared fields directly.
    template <typename Pred>
    bool WaitUntil(std::chrono::milliseconds limit, Pred pred) const {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, pred);
    }

    // The lock is taken only after accept returns, so the stopping check and the thread
    // registration are atomic with respect to the destructor: either the destructor sees this
    // socket's fd and thread, or the loop exits first and drops the socket.
    void AcceptLoop() {
        for (;;) {
            // Held by shared_ptr so the socket outlives this iteration and belongs to the serving
            // thread's lambda.
            auto socket = std::make_shared<tcp::socket>(ioc);
            beast::error_code ec;
            acceptor.accept(*socket, ec);
            std::lock_guard<std::mutex> lock(mutex);
            if (ec || stopping) {
                return;
            }
            openFds.push_back(socket->native_handle());
            threads.emplace_back([this, socket] { Serve(*socket); });
        }
    }

    // Handles exactly one request per connection; a read error skips any reply. The fd leaves
    // openFds before the socket closes, under the same lock the destructor uses, so the destructor
    // never shuts down a handle that was already closed.
    void Serve(tcp::socket &socket) {
        beast::error_code ec;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (!ec) {
            // Only an upgrade to this exact target becomes a WebSocket; an upgrade to any other
            // path gets the list reply.
            if (websocket::is_upgrade(request) && request.target() == "/ws/events") {
                ServeWebSocket(socket, request);
            } else {
                ServeList(socket, request);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        openFds.erase(std::remove(openFds.begin(), openFds.end(), socket.native_handle()), openFds.end());
        socket.close(ec);
    }

    // The target is recorded and waiters notified before the delay, so WaitForTargets sees a
    // request whose reply is still held back. Status and body are read after the delay, so a
    // SetList made during it changes this reply; on stopping nothing is written.
    void ServeList(tcp::socket &socket, const http::request<http::string_body> &request) {
        int replyStatus;
        std::string replyBody;
        {
            std::unique_lock<std::mutex> lock(mutex);
            targets.emplace_back(request.target());
            cv.notify_all();
            cv.wait_for(lock, delay, [this] { return stopping; });
            if (stopping) {
                return;
            }
            replyStatus = status;
            replyBody = body;
        }
        http::response<http::string_body> response;
        response.version(11);
        response.result(static_cast<unsigned>(replyStatus));
        response.set(http::field::content_type, "application/json");
        // Together with the send shutdown below, each connection carries one reply and then
        // signals end of stream to the client.
        response.keep_alive(false);
        response.body() = replyBody;
        response.prepare_payload();
        beast::error_code ec;
        http::write(socket, response, ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }

    // Each loop pass sends everything queued, closes if asked, then polls 10 ms for one incoming
    // message. Polling instead of a blocking read lets pushed messages go out within about one
    // poll period, and keeps every read and write on this thread.
    void ServeWebSocket(tcp::socket &socket, const http::request<http::string_body> &request) {
        websocket::stream<tcp::socket &> ws(socket);
        beast::error_code ec;
        ws.accept(request, ec);
        if (ec) {
            return;
        }
        auto session = std::make_shared<Session>();
        {
            std::lock_guard<std::mutex> lock(mutex);
            sessions.push_back(session);
            ++connections;
        }
        cv.notify_all();
        beast::flat_buffer buffer;
        for (;;) {
            std::deque<std::pair<std::string, bool>> outgoing;
            bool closing;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The swap takes the whole outbox under the lock; the writes then run without it,
                // so Push and the waits are never blocked by socket I/O.
                outgoing.swap(session->outbox);
                closing = session->close || stopping;
            }
            for (auto &message : outgoing) {
                ws.binary(message.second);
                ws.write(asio::buffer(message.first), ec);
            }
            // Messages queued before DropConnections are still sent, because the drain comes
            // before this check.
            if (closing || ec) {
                ws.close(websocket::close_code::normal, ec);
                break;
            }
            pollfd pfd{socket.native_handle(), POLLIN, 0};
            // A timeout (0) and a poll error (-1) both just start the next pass.
            if (::poll(&pfd, 1, 10) <= 0) {
                continue;
            }
            // Cleared so each read holds exactly one message.
            buffer.clear();
            ws.read(buffer, ec);
            if (ec) {
                break;
            }
            OnClientMessage(*session, beast::buffers_to_string(buffer.data()));
        }
        // Later pushes skip this session, while connections keeps its count.
        std::lock_guard<std::mutex> lock(mutex);
        sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
    }

    // Records every client message, whatever its action, so WaitForRegisters counts all of them. A
    // reply is queued only for action "register" with a response set; it goes out on this
    // session's next loop pass, as a binary frame with body "{}".
    void OnClientMessage(Session &session, const std::string &bytes) {
        Received received;
        qelt::vexa::ParseQMXMessage(bytes.data(), bytes.size(), received.header, received.body);
        received.bodyText = received.body.dump();
        std::lock_guard<std::mutex> lock(mutex);
        if (received.header.value("action", "") == "register" && !registerResponse.is_null()) {
            session.outbox.emplace_back(Compose(registerResponse.dump(), "{}"), true);
        }
        registers.push_back(std::move(received));
        cv.notify_all();
    }

    // Only sessions open now receive the bytes; a session that connects later never sees them.
    void Push(const std::string &bytes, bool binary) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &session : sessions) {
            session->outbox.emplace_back(bytes, binary);
        }
    }
};

// Binds port 0 on loopback so the system picks a free port, which is read back before the accept
// thread starts.
FakeAssetService::FakeAssetService() : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

FakeAssetService::~FakeAssetService() {
    {
        // Holding the lock here pairs with AcceptLoop and Serve, so every listed fd is still open
        // and no new socket slips in after stopping is set.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
        // Wakes the blocking accept and every blocking read.
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (int fd : impl_->openFds) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Also ends any ServeList delay and any WaitUntil early.
    impl_->cv.notify_all();
    // Joined first because the accept loop may still append to threads; afterwards the list cannot
    // grow.
    impl_->acceptThread.join();
    // Swapped out under the lock and joined without it, since exiting serving threads need the
    // mutex to remove their fd and session.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        threads.swap(impl_->threads);
    }
    for (auto &thread : threads) {
        thread.join();
    }
}

unsigned short FakeAssetService::port() const { return impl_->port; }

void FakeAssetService::SetList(int status, const std::string &body) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->status = status;
    impl_->body = body;
}

void FakeAssetService::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->delay = delay;
}

std::vector<std::string> FakeAssetService::Targets() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->targets;
}

// Counts targets since construction, so a test waiting for one more request passes the current
// count plus one.
bool FakeAssetService::WaitForTargets(std::size_t count, std::chrono::milliseconds limit) const {
    return impl_->WaitUntil(limit, [&] { return impl_->targets.size() >= count; });
}

void FakeAssetService::SetRegisterResponse(const json &header) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->registerResponse = header;
}

std::vector<FakeAssetService::Received> FakeAssetService::Registers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->registers;
}

bool FakeAssetService::WaitForRegisters(std::size_t count, std::chrono::milliseconds limit) const {
    return impl_->WaitUntil(limit, [&] { return impl_->registers.size() >= count; });
}

// Because connections never drops, a client reconnecting after DropConnections shows as the
// previous count plus one.
bool FakeAssetService::WaitForConnections(std::size_t count, std::chrono::milliseconds limit) const {
    return impl_->WaitUntil(limit, [&] { return impl_->connections >= count; });
}

std::size_t FakeAssetService::Connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

// Copies frelk_size bytes from frelk_data into the string while message is still in scope.
std::string FakeAssetService::Compose(const std::string &header, const std::string &body) {
    const FrelkPtr message = qelt::vexa::ComposeQMXMessage(header, body);
    return std::string(reinterpret_cast<const char *>(frelk_data(message.get())), frelk_size(message.get()));
}

// Each event header gets a new message id and the current time in milliseconds.
void FakeAssetService::PushEvent(const std::string &name, const json &body) {
    PushFrelk(qelt::vexa::MakeEventHeader(qelt::vexa::NewMessageId(), qelt::vexa::NowMilliseconds(), name),
              body.dump());
}

void FakeAssetService::PushFrelk(const std::string &header, const std::string &body) {
    impl_->Push(Compose(header, body), true);
}

// Sent as given, so tests can send malformed bytes or text frames.
void FakeAssetService::PushRaw(const std::string &bytes, bool binary) { impl_->Push(bytes, binary); }

// Only marks sessions; each serving thread sends what is queued and then a normal close on its
// next pass. Sessions opened afterwards are not marked.
void FakeAssetService::DropConnections() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto &session : impl_->sessions) {
        session->close = true;
    }
}

unsigned short ClosedPort() {
    // Bound but never listening, and kept for the life of the process: the
    // port refuses connections and no other test can start a server on it.
    static asio::io_context ioc;
    // Guards held, since tests on several threads may call this; each call binds a new socket, so
    // the ports differ.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<tcp::socket>> held;
    std::lock_guard<std::mutex> lock(mutex);
    auto socket = std::make_unique<tcp::socket>(ioc, tcp::v4());
    socket->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = socket->local_endpoint().port();
    held.push_back(std::move(socket));
    return port;
}

}  // namespace facedata_test

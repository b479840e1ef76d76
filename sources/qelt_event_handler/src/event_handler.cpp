/*
 * Runs a QMX request and event channel over the WebSocket client it extends. Connect installs the
 * open and message callbacks, and each opening sends an echo request. Every request stays in a
 * pending table, keyed by id with an insertion-ordered list beside it, until one of four things
 * happens: a response without an error removes it, an error response resends it up to a limit, it
 * outlives the time-to-live, or a full table evicts it. Incoming binary messages are split into
 * header and body and routed to response handling or event parsing. Face-data notifications from
 * any thread are handed to the connection's loop behind a shared guard that the destructor
 * switches off.
 */
#include "qelt/event_handler/event_handler.h"

#include <future>
#include <thread>

#include "qelt/common/logging.h"

namespace qelt::vexa {

using nlohmann::json;

namespace {
constexpr std::chrono::milliseconds kPingInterval{10000};
// Longest time StopLoopAndWait polls, in 5 ms steps, for the loop to stop running.
constexpr std::chrono::seconds kStopWait{5};
}  // namespace

EventHandler::EventHandler(std::shared_ptr<net::EventLoop> loop, EventHandlerLimits limits)
    : net::WebSocketClient(std::move(loop)), limits(limits), taskGuard(std::make_shared<LoopTaskGuard>()) {}

EventHandler::~EventHandler() {
    // No callback or handed-over task may touch the tables once they go:
    // clearing the callbacks waits for a running one to finish.
    onOpen(nullptr);
    onMessage(nullptr);
    onClose(nullptr);
    {
        // Taken under the guard's mutex, so a loop task already inside AnnounceFaceData finishes
        // first and any later task sees alive false and does nothing.
        std::lock_guard<std::mutex> lock(taskGuard->mutex);
        taskGuard->alive = false;
    }
    // Only a connected client stops its loop and waits for it; otherwise close is called alone.
    if (isConnected()) {
        close();
        StopLoopAndWait();
    } else {
        close();
    }
    VX_LOG_DEBUG("EventHandler Deconstructor");
}

// The callbacks capture this, so they must be cleared, as the destructor does, before the handler
// goes. The result is open's own value, unchanged.
int32_t EventHandler::Connect(const std::string &url) {
    onOpen([this] { OnOpen(); });
    onMessage([this](const std::string &message, bool binary) { OnMessage(message, binary); });
    onClose([] {});
    setPingInterval(kPingInterval);
    setReconnect(limits.reconnect);
    return open(url);
}

// On a disconnected client only the log line runs.
void EventHandler::Disconnect() {
    if (isConnected()) {
        close();
        StopLoopAndWait();
    }
    VX_LOG_DEBUG("EventHandler Disconnected");
}

// Stops the loop, then waits until it is no longer running or five seconds pass, whichever comes
// first. On the loop's own thread it returns at once, since that thread cannot wait for itself to
// end.
void EventHandler::StopLoopAndWait() {
    const auto &eventLoop = loop();
    eventLoop->stop();
    if (eventLoop->isInLoopThread()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (eventLoop->isRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void EventHandler::OnOpen() {
    VX_LOG_DEBUG("OnOpen");
    // Only the latest echo stays pending: reconnections do not pile them up.
    if (!pendingEchoId.empty()) {
        ErasePending(pendingEchoId);
        pendingEchoId.clear();
    }
    // The echo goes through SendRequest, so it is recorded as pending and its id becomes
    // pendingEchoId.
    SendRequest(QMX::kEcho, ConnectRequest::kPayload);
}

// Text frames are ignored. A header without a string type matches neither branch, so the message
// is dropped without a log. An event without a string name is parsed with an empty name.
void EventHandler::OnMessage(const std::string &message, bool binary) {
    if (!binary) {
        return;
    }
    try {
        json header;
        json body;
        if (!ParseQMXMessage(message, header, body)) {
            return;
        }
        std::string type;
        if (header.is_object()) {
            const auto it = header.find(QMX::kType);
            if (it != header.end() && it->is_string()) {
                type = it->get<std::string>();
            }
        }
        if (type == QMX::kResponse) {
            OnResponse(header);
        } else if (type == QMX::kEvent) {
            std::string name;
            const auto it = header.find(QMX::kName);
            if (it != header.end() && it->is_string()) {
                name = it->get<std::string>();
            }
            if (!ParseEventJSON(name, body)) {
                VX_LOG_WARN("Event message not parsed");
            }
        }
    } catch (const std::exception &e) {
        // Any exception from parsing or handling is caught here, so a bad message never propagates
        // out of the WebSocket callback.
        VX_LOG_ERROR("Event channel message dropped: {}", TextPrefix(e.what()));
    }
}

// Expired entries are swept first, so a late error response for an expired id finds nothing. A
// missing or null error counts as success and erases the entry, and an error for an unknown id is
// ignored. With maxResends of 2, the first two errors resend the same bytes and the third drops
// the request.
void EventHandler::OnResponse(const json &header) {
    ExpirePending();
    const auto idIt = header.find(QMX::kId);
    if (idIt == header.end() || !idIt->is_string()) {
        VX_LOG_WARN("Response without a request id dropped");
        return;
    }
    const std::string id = idIt->get<std::string>();
    const auto errorIt = header.find(QMX::kError);
    if (errorIt == header.end() || errorIt->is_null()) {
        ErasePending(id);
        return;
    }
    const auto pending = pendingRequests.find(id);
    if (pending == pendingRequests.end()) {
        return;
    }
    if (pending->second.resends >= limits.maxResends) {
        VX_LOG_WARN("Request {} dropped after {} resends: {}", TextPrefix(id), pending->second.resends,
                    JsonTextPrefix(*errorIt));
        ErasePending(id);
        return;
    }
    ++pending->second.resends;
    ResendRequest(pending->second.message.get());
}

// sent is set false at once and true only when sendBinary reports more than zero bytes. The
// message is returned even after a failed send; it is null only when composing fails.
FrelkPtr EventHandler::ComposeAndSend(const std::string &header, const std::string &body, bool *sent) {
    *sent = false;
    FrelkPtr message = ComposeQMXMessage(header, body);
    if (!message) {
        return nullptr;
    }
    if (sendBinary(frelk_data(message.get()), frelk_size(message.get())) <= 0) {
        VX_LOG_ERROR("Send msg failed");
    } else {
        *sent = true;
    }
    return message;
}

// Returns -1 when composing fails, in which case nothing is recorded. It also returns -1 when the
// send fails, though the request is still recorded. Otherwise it returns 0.
int32_t EventHandler::SendRequest(const std::string &action, const std::string &body) {
    const std::string id = NewMessageId();
    bool sent = false;
    FrelkPtr message = ComposeAndSend(MakeRequestHeader(id, NowMilliseconds(), action), body, &sent);
    if (!message) {
        return -1;
    }
    // Kept even when the send failed, so an error response can still resend it.
    RecordPending(id, std::move(message));
    if (action == QMX::kEcho) {
        pendingEchoId = id;
    }
    return sent ? 0 : -1;
}

// Events get a fresh id but are never recorded as pending, so no error response can resend them.
int32_t EventHandler::SendEvent(const std::string &name, const std::string &body) {
    bool sent = false;
    FrelkPtr message = ComposeAndSend(MakeEventHeader(NewMessageId(), NowMilliseconds(), name), body, &sent);
    return message && sent ? 0 : -1;
}

// Sends the stored bytes exactly as first composed, same id included. A failed send is only
// logged, and the call returns 0 in both cases.
int32_t EventHandler::ResendRequest(const frelk_t *message) {
    if (sendBinary(frelk_data(message), frelk_size(message)) <= 0) {
        VX_LOG_ERROR("Send msg failed");
    }
    return 0;
}

// Evicts oldest first until there is room: with maxPending of 3 and three entries waiting, the
// oldest is erased and the new one added. With maxPending of 0 the loop empties the table and
// nothing is recorded.
void EventHandler::RecordPending(const std::string &id, FrelkPtr message) {
    ExpirePending();
    while (!pendingOrder.empty() && pendingRequests.size() >= limits.maxPending) {
        VX_LOG_WARN("Pending request {} dropped: {} requests await a response", pendingOrder.front(),
                    pendingRequests.size());
        ErasePending(pendingOrder.front());
    }
    if (limits.maxPending == 0) {
        return;
    }
    pendingOrder.push_back(id);
    PendingRequest entry;
    entry.message = std::move(message);
    entry.created = std::chrono::steady_clock::now();
    // The entry keeps its own position in pendingOrder, so ErasePending can unlink it from the
    // list without a search.
    entry.order = std::prev(pendingOrder.end());
    pendingRequests[id] = std::move(entry);
}

void EventHandler::ErasePending(const std::string &id) {
    const auto it = pendingRequests.find(id);
    if (it == pendingRequests.end()) {
        return;
    }
    // `id` may refer into the entry itself: use it before erasing.
    if (id == pendingEchoId) {
        pendingEchoId.clear();
    }
    pendingOrder.erase(it->second.order);
    pendingRequests.erase(it);
}

// pendingOrder is oldest first, so the sweep stops at the first entry younger than pendingTtl. The
// lookup relies on every id in pendingOrder having an entry in pendingRequests, which
// RecordPending and ErasePending keep.
void EventHandler::ExpirePending() {
    const auto now = std::chrono::steady_clock::now();
    while (!pendingOrder.empty()) {
        const auto it = pendingRequests.find(pendingOrder.front());
        if (now - it->second.created < limits.pendingTtl) {
            break;
        }
        VX_LOG_WARN("Pending request {} expired without a response", it->first);
        ErasePending(it->first);
    }
}

// Ids in the order they were recorded, oldest first.
std::vector<std::string> EventHandler::PendingRequestIds() const {
    return {pendingOrder.begin(), pendingOrder.end()};
}

bool EventHandler::ParseQMXMessage(const std::string &raw, json &header, json &body) {
    return qelt::vexa::ParseQMXMessage(raw.data(), raw.size(), header, body);
}

// May be called from any thread. The body is built here. The guard is copied into the task, so its
// mutex and flag outlive the handler, and the task checks alive under that mutex before touching
// this.
void EventHandler::OnFaceDataChanged(const std::string &eventType, const json &data) {
    try {
        VX_LOG_INFO("Face data change notification received: {} with data: {}", eventType, data.dump());
        const std::string body = json{{"type", "face_data_notification"}, {"event_type", eventType}}.dump();
        // The connection belongs to the channel's loop: the send is made there.
        std::shared_ptr<LoopTaskGuard> guard = taskGuard;
        loop()->runInLoop([this, guard, eventType, body] {
            std::lock_guard<std::mutex> lock(guard->mutex);
            if (guard->alive) {
                AnnounceFaceData(eventType, body);
            }
        });
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Error processing face data change notification: {}", e.what());
    }
}

// Runs on the loop. While disconnected it sends nothing. A send goes out as the FaceUpdated event,
// with no pending entry and so no resend.
void EventHandler::AnnounceFaceData(const std::string &eventType, const std::string &body) {
    try {
        if (!isConnected()) {
            VX_LOG_WARN("WebSocket not connected, cannot send face data change notification");
            return;
        }
        const int32_t result = SendEvent("FaceUpdated", body);
        if (result == 0) {
            VX_LOG_INFO("Face data change notification sent successfully");
        } else {
            VX_LOG_ERROR("Failed to send face data change notification: {}", result);
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Error processing face data change notification: {}", e.what());
    }
}

}  // namespace qelt::vexa

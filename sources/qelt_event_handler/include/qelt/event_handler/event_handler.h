// Client of the surveillance application's event endpoint: receives detection
// events as frelk messages, answers each finished event with a key-moment
// request, and announces face-data changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "frelk/frelk.h"
#include "qelt/common/face_data_notification.h"
#include "qelt/net/websocket_client.h"
#include "qelt/optiva/vx_records.h"
#include "qelt/qmx/qmx_message.h"
#include "qelt/tessely/event_payload.h"

namespace qelt::vexa {

// Bounds on what the channel keeps in memory.
struct EventHandlerLimits {
    // A pending request without a settling response is dropped after this time.
    std::chrono::milliseconds pendingTtl{std::chrono::minutes(10)};
    // Most pending requests; the oldest goes when a new one would exceed it.
    std::size_t maxPending = 1024;
    // Error responses a pending request is sent again for; the next one drops it.
    unsigned maxResends = 5;
    // Frames (and AI metadata items of each kind) kept for one event.
    std::size_t maxFramesPerEvent = 20000;
    // Events tracked at once; the longest silent one goes to make room.
    std::size_t maxOpenEvents = 1000;
    // An event silent this long is forgotten.
    std::chrono::milliseconds eventSilence{std::chrono::minutes(30)};
    // Reconnection delays: the first, doubled after each failure up to the last.
    net::ReconnectPolicy reconnect{std::chrono::milliseconds(1000), std::chrono::milliseconds(10000)};
};

class EventHandler : public net::WebSocketClient, public utils::FaceDataNotificationHandler {
public:
    explicit EventHandler(std::shared_ptr<net::EventLoop> loop, EventHandlerLimits limits = {});
    ~EventHandler() override;

    // Installs the handlers, pings every 10 s, reconnects for ever (by
    // default after 1 s, doubling up to 10 s) and starts connecting. 0 once the attempt is
    // under way, negative when the URL cannot be used.
    int32_t Connect(const std::string &url);
    // Closes the connection and stops the loop the client runs on.
    void Disconnect();
    // Whether the channel is open. Callable from any thread.
    bool IsConnected() const { return isConnected(); }

    // Loop thread only. Sends a request and keeps it pending under its id.
    int32_t SendRequest(const std::string &action, const std::string &body);
    // Sends an event (nothing is kept). 0 when sent.
    int32_t SendEvent(const std::string &name, const std::string &body);
    // Sends a kept message again, unchanged. Returns 0.
    int32_t ResendRequest(const frelk_t *message);

    static bool ParseQMXMessage(const std::string &raw, nlohmann::json &header, nlohmann::json &body);

    // Loop thread only. Processes one event message; false when not processed.
    bool ParseEventJSON(const std::string &name, const nlohmann::json &body);

    static nlohmann::json VxObjectToJson(const optiva::VxObject &object);
    // At most 15 evenly spread samples, first and last included.
    static std::vector<nlohmann::json> ReduceEventMeta(const std::vector<nlohmann::json> &meta);

    // Any thread: the event is built and sent on the channel's loop.
    void OnFaceDataChanged(const std::string &eventType, const nlohmann::json &data) override;

    // Loop thread only; for inspection.
    std::vector<std::string> PendingRequestIds() const;
    std::size_t OpenEventCount() const { return lastSeen.size(); }
    bool HasEventPayload(const std::string &eventId) const { return eventPayloads.count(eventId) != 0; }
    const nlohmann::json *AiMetadata(const std::string &eventId) const;

private:
    struct PendingRequest {
        FrelkPtr message;
        std::chrono::steady_clock::time_point created;
        unsigned resends = 0;
        std::list<std::string>::iterator order;
    };

    // Tasks handed to the loop by other threads skip once this is cleared.
    struct LoopTaskGuard {
        std::mutex mutex;
        bool alive = true;
    };

    void OnOpen();
    void OnMessage(const std::string &message, bool binary);
    void OnResponse(const nlohmann::json &header);
    void AnnounceFaceData(const std::string &eventType, const std::string &body);

    FrelkPtr ComposeAndSend(const std::string &header, const std::string &body, bool *sent);
    void RecordPending(const std::string &id, FrelkPtr message);
    void ErasePending(const std::string &id);
    void ExpirePending();

    bool ProcessKeenSight(const nlohmann::json &body);
    void GatherAiMetadata(const std::string &eventId, const tessely::FrameData &frame);
    void NoteEventSeen(const std::string &eventId);
    void ForgetEvent(const std::string &eventId);
    void SweepSilentEvents();
    void StopLoopAndWait();

    EventHandlerLimits limits;
    std::shared_ptr<LoopTaskGuard> taskGuard;

    std::unordered_map<std::string, tessely::EventPayloadData> eventPayloads;
    std::unordered_map<std::string, nlohmann::json> aiMetadata;
    std::unordered_map<std::string, uint64_t> lastSeen;
    std::unordered_map<std::string, PendingRequest> pendingRequests;
    std::unordered_map<std::string, std::unordered_map<std::string, int32_t>> aiConfidences;

    std::list<std::string> pendingOrder;  // oldest first
    std::string pendingEchoId;
};

// A copy of an attributes object without the bulky keys and without nulls.
nlohmann::json CleanAttributes(const nlohmann::json &attributes);

}  // namespace qelt::vexa

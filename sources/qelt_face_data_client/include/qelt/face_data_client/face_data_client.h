// Keeps the identity face table in step with the asset-data service: pulls
// changed records over HTTP, follows the service's change events over a
// WebSocket, re-checks periodically, and announces every change.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/common/face_data_notification.h"
#include "qelt/face_data_client/psql_asset_data_handler.h"

namespace qelt::net {
class EventLoopThread;
class WebSocketClient;
class HttpClient;
struct HttpClientResponse;
}  // namespace qelt::net

namespace qelt::vexa {

// PostgreSQL settings of the identity table. There is no password: libpq's
// own PGPASSWORD and ~/.pgpass still apply.
struct PsqlConfig {
    std::string user;
    std::string dbName;
    std::string host;
    std::string port;
};

// Timing and size limits of the client; the defaults are the production values.
struct FaceDataClientSettings {
    std::chrono::milliseconds syncInterval{300000};          // background re-check period
    std::chrono::milliseconds firstSyncDelay{30000};         // first re-check after Start
    std::chrono::milliseconds registrationTimeout{30000};    // wait for a subscription response
    std::chrono::milliseconds registrationRetryDelay{5000};  // pause before the next register request
    std::chrono::milliseconds syncThreadStopLimit{10000};    // Stop detaches a worker still running past these
    std::chrono::milliseconds registrationThreadStopLimit{5000};
    std::chrono::milliseconds httpTimeout{300000};
    std::chrono::milliseconds pingInterval{10000};
    std::chrono::milliseconds reconnectMinDelay{1000};
    std::chrono::milliseconds reconnectMaxDelay{12000};
    std::size_t maxMessageBuffer = 4 * 1024 * 1024;   // held bytes of a message not yet complete
    std::size_t maxResponseBody = 128 * 1024 * 1024;  // list response body
};

class FaceDataClient {
public:
    FaceDataClient();
    explicit FaceDataClient(const FaceDataClientSettings &settings);
    ~FaceDataClient();
    FaceDataClient(const FaceDataClient &) = delete;
    FaceDataClient &operator=(const FaceDataClient &) = delete;

    // apiHost and wsHost are "host:port".
    bool Init(const std::string &apiHost, const std::string &wsHost, const PsqlConfig &config);
    // Call before Start; null disables notifications.
    void SetNotificationHandler(utils::FaceDataNotificationHandler *handler);
    bool Start();
    // Wakes the worker threads and joins each within its time limit
    // (detaching one that does not end), closes the connection and ends the
    // loop. Call from outside the client's own threads. The destructor waits
    // for detached workers, which still use the client.
    void Stop();

    // Stores records as a fetch answer carries them, without a shared
    // transaction: each delete, and each chunk of inserts, commits on its
    // own, so a failure keeps what came before it. Notifies the count of
    // changes made (also after a failure, when some were made). Call on the
    // client's loop, or before Start.
    bool StoreFaceDataBatch(const nlohmann::json &data);

    bool IsRunning() const { return running.load(); }
    bool IsRegistered() const { return registered.load(); }
    bool IsSynced() const { return synced.load(); }

private:
    // A plain thread with a flag it sets as it ends, so Stop can tell a
    // finished thread from a slow one.
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> finished;  // guarded by wakeMutex
    };

    void SetupWebSocketCallbacks();
    void SetupHttpClient();
    void AttemptConnection();
    void BackgroundSyncThread();

    void OnWebSocketConnected();
    void OnWebSocketDisconnected();
    void OnWebSocketMessage(const std::string &message);
    void HoldIncomplete(std::string bytes, uint64_t needed);
    void HandleWebSocketMessage(const std::string &full);
    void RegistrationWorkerThread(uint64_t generation);
    bool SendRegisterRequest(const std::string &body);
    bool ParseQMXMessage(const std::string &raw, nlohmann::json &header, nlohmann::json &body);
    void ProcessFaceDeleteEvent(const nlohmann::json &body);

    void FetchAndStoreFaceData(bool forceSync);
    void OnFetchResponse(const std::shared_ptr<net::HttpClientResponse> &response, bool forceSync);
    bool StoreFaceDataBatchWithTransaction(const nlohmann::json &data, bool clear);
    void Notify(int64_t count, int64_t timestampMs);

    Worker StartWorker(std::function<void()> body);
    // Joins a worker that ends within `limit`, else detaches it.
    void StopWorker(Worker &worker, std::chrono::milliseconds limit, const char *name);
    void AwaitDetachedWorkers();
    // Waits up to `limit` for `done`, waking early when Stop or a new
    // connection notifies; true when `done` holds at the end.
    template <typename Pred>
    bool WaitFor(std::chrono::milliseconds limit, Pred done);
    void RunOnLoopAndWait(const std::function<void()> &fn);
    void MarkSynced(bool stored);

    FaceDataClientSettings settings;

    std::shared_ptr<net::EventLoopThread> eventLoopThread;
    std::unique_ptr<net::WebSocketClient> wsClient;
    std::unique_ptr<net::HttpClient> httpClient;
    std::string apiUrl;
    std::string wsUrl;
    std::unique_ptr<PsqlAssetDataHandler> dataHandler;
    utils::FaceDataNotificationHandler *notificationHandler = nullptr;
    std::atomic<bool> running{false};
    std::atomic<bool> registered{false};
    Worker registrationThread;  // replaced on the loop, guarded by workerMutex
    std::atomic<bool> synced{false};
    Worker syncThread;
    std::mutex fetchMutex;
    uint32_t syncIntervalMs;
    // Steady-clock ticks of the last successful fetch-and-store; kNeverSynced
    // until the first, so the first background check always fetches.
    static constexpr std::chrono::steady_clock::rep kNeverSynced =
        std::numeric_limits<std::chrono::steady_clock::rep>::min();
    std::atomic<std::chrono::steady_clock::rep> lastSyncTime{kNeverSynced};
    std::string messageBuffer;  // loop only

    std::mutex workerMutex;
    std::mutex wakeMutex;
    std::condition_variable wakeCv;
    // Finished flags of workers detached at Stop; main thread only, the
    // flags themselves guarded by wakeMutex.
    std::vector<std::shared_ptr<bool>> detachedWorkers;
    // Bumped (under wakeMutex) by every new connection and by Stop; a
    // registration worker of an older generation ends.
    std::atomic<uint64_t> registrationGeneration{0};
};

}  // namespace qelt::vexa

/*
 * Keeps a PostgreSQL face table in step with an HTTP list endpoint and a WebSocket event stream,
 * all driven by one event loop thread plus two workers. Start launches the loop and a background
 * sync worker, then schedules the connection on the loop. Each new connection replaces the
 * registration worker, which sends a register request until a response with errorCode 0 arrives.
 * That success triggers a full fetch when the client is not yet synced, and later events trigger
 * incremental fetches, full fetches or single deletes. Fetched records are stored in one
 * transaction and announced to the notification handler. The workers sleep on wakeCv under
 * wakeMutex, and running, registered and registrationGeneration end them. Stop clears running,
 * wakes them, closes the socket on the loop, ends the loop, and only then joins or detaches each
 * worker.
 */
#include "qelt/face_data_client/face_data_client.h"

#include <future>

#include "qelt/common/json_limits.h"
#include "qelt/common/logging.h"
#include "qelt/net/event_loop.h"
#include "qelt/net/http_client.h"
#include "qelt/net/websocket_client.h"
#include "qelt/qmx/qmx_message.h"

using json = nlohmann::json;

namespace qelt::vexa {

namespace {

// Chunk size handed to the in-transaction batch insert for array answers.
constexpr std::size_t kInsertChunkSize = 100;
constexpr const char *kFaceDataUpdated = "face_data_updated";

// Log form of a limit: 5000 ms prints as 5.
double Seconds(std::chrono::milliseconds ms) { return std::chrono::duration<double>(ms).count(); }

// needed is filled by frelk_check. HoldIncomplete reads it as the byte count the whole message
// needs.
frelk_completeness CheckFrelk(const std::string &bytes, uint64_t *needed) {
    return frelk_check(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), needed);
}

// Raw tick count, so it fits the atomic lastSyncTime and can be compared with it directly.
std::chrono::steady_clock::rep SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }


// The user id and face token a removed record names; false when it names no
// face (no token, or no user id, which is logged).
bool RemovedFaceOf(const json &record, std::string &userId, std::string &token) {
    const auto metadata = record.find("metadata");
    if (metadata == record.end() || !metadata->is_object() || !metadata->contains("token")) {
        return false;
    }
    if (!record.contains("user_id")) {
        VX_LOG_WARN("Skipping removed face record without user_id");
        return false;
    }
    // get throws for a non-string value; the callers' try blocks catch it.
    userId = record["user_id"].get<std::string>();
    token = (*metadata)["token"].get<std::string>();
    return true;
}

}  // namespace

FaceDataClient::FaceDataClient() : FaceDataClient(FaceDataClientSettings{}) {}

// The interval is narrowed to 32-bit milliseconds once, here; the sync worker uses this copy.
FaceDataClient::FaceDataClient(const FaceDataClientSettings &settings)
    : settings(settings), syncIntervalMs(static_cast<uint32_t>(settings.syncInterval.count())) {}

// Stop does nothing when the client is not running, which is why the loop and both workers are
// checked again below.
FaceDataClient::~FaceDataClient() {
    Stop();
    // A loop left running (Stop called on the loop itself) ends before
    // anything its callbacks use is released.
    if (eventLoopThread) {
        eventLoopThread->stop();
        eventLoopThread->join();
    }
    // Catches a worker Stop skipped, such as one Stop was called from, or any worker when Stop
    // returned early.
    for (Worker *worker : {&registrationThread, &syncThread}) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
    // A thread detached at Stop still uses the client until it ends.
    AwaitDetachedWorkers();
    // Released only after every thread that could use them has ended. The database handler goes
    // before the clients, and the loop thread goes last.
    messageBuffer.clear();
    dataHandler.reset();
    apiUrl.clear();
    wsUrl.clear();
    httpClient.reset();
    wsClient.reset();
    eventLoopThread.reset();
}

// Members set before a failure stay set. Start refuses to run until all four of loop thread,
// WebSocket client, HTTP client and data handler exist. The database is opened first, so a bad
// configuration fails before any thread exists.
bool FaceDataClient::Init(const std::string &apiHost, const std::string &wsHost, const PsqlConfig &config) {
    try {
        apiUrl = "http://" + apiHost + "/api/v1/user_assets/face/reader_list";
        wsUrl = "ws://" + wsHost + "/ws/events";
        VX_LOG_INFO("FaceDataClient - API endpoint: {}", apiUrl);
        VX_LOG_INFO("FaceDataClient - WebSocket endpoint: {}", wsUrl);

        dataHandler = std::make_unique<PsqlAssetDataHandler>();
        if (!dataHandler->Init(config.user, config.dbName, config.host, config.port)) {
            VX_LOG_ERROR("Failed to initialize PsqlAssetDataHandler");
            return false;
        }
        eventLoopThread = std::make_shared<net::EventLoopThread>();
        if (!eventLoopThread || !eventLoopThread->loop()) {
            VX_LOG_ERROR("Failed to create event loop thread");
            return false;
        }
        wsClient = std::make_unique<net::WebSocketClient>(eventLoopThread->loop());
        if (!wsClient) {
            VX_LOG_ERROR("Failed to create WebSocket client");
            return false;
        }
        SetupWebSocketCallbacks();
        SetupHttpClient();
        VX_LOG_INFO("FaceDataClient initialized successfully");
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("FaceDataClient initialization failed: {}", e.what());
        return false;
    }
}

void FaceDataClient::SetNotificationHandler(utils::FaceDataNotificationHandler *handler) {
    notificationHandler = handler;
}

void FaceDataClient::SetupWebSocketCallbacks() {
    wsClient->onOpen([this] { OnWebSocketConnected(); });
    wsClient->onClose([this] { OnWebSocketDisconnected(); });
    wsClient->onMessage([this](const std::string &message, bool) { OnWebSocketMessage(message); });
    wsClient->setPingInterval(settings.pingInterval);
    net::ReconnectPolicy policy;
    policy.minDelay = settings.reconnectMinDelay;
    policy.maxDelay = settings.reconnectMaxDelay;
    wsClient->setReconnect(policy);
}

void FaceDataClient::SetupHttpClient() {
    httpClient = std::make_unique<net::HttpClient>(eventLoopThread->loop());
    httpClient->setMaxResponseSize(settings.maxResponseBody);
}

// running is set before the sync worker starts; otherwise its first wait would end at once and the
// worker would exit. The connection itself is only scheduled, so true means started, not
// connected.
bool FaceDataClient::Start() {
    if (running.load()) {
        VX_LOG_WARN("FaceDataClient is already running");
        return true;
    }
    if (!eventLoopThread || !wsClient || !httpClient || !dataHandler) {
        VX_LOG_ERROR("Failed to start FaceDataClient: {}", "not initialized");
        return false;
    }
    try {
        eventLoopThread->start();
        running.store(true);
        syncThread = StartWorker([this] { BackgroundSyncThread(); });
        VX_LOG_DEBUG("FaceDataClient started, initiating WebSocket connection");
        // The WebSocket client is driven from its loop only.
        eventLoopThread->loop()->runInLoop([this] { AttemptConnection(); });
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to start FaceDataClient: {}", e.what());
        running.store(false);
        return false;
    }
}

// Runs on the loop. An already open connection is closed first, so open always starts from a
// closed socket. A non-zero result is only logged; the reconnect policy set at Init governs later
// attempts.
void FaceDataClient::AttemptConnection() {
    if (!wsClient) {
        VX_LOG_ERROR("WebSocket client not initialized");
        return;
    }
    if (wsClient->isConnected()) {
        wsClient->close();
    }
    VX_LOG_DEBUG("Attempting WebSocket connection to: {}", wsUrl);
    const int result = wsClient->open(wsUrl);
    if (result != 0) {
        VX_LOG_WARN("WebSocket connection attempt failed with error code: {}", result);
    } else {
        VX_LOG_DEBUG("WebSocket connection initiated (async, waiting for onopen callback)");
    }
}

// The predicate is checked under wakeMutex before sleeping and after every wake, so a notify made
// under that mutex is never lost. The result is the predicate's value when the wait ends.
template <typename Pred>
bool FaceDataClient::WaitFor(std::chrono::milliseconds limit, Pred done) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    return wakeCv.wait_for(lock, limit, [&] { return done(); });
}

// After the first delay, each round fetches only when a notification handler is set and the last
// successful store is older than the interval, or never happened. With the default 300000 ms, a
// store 200 s ago is skipped and checked again a full interval later. Stop ends either wait early.
void FaceDataClient::BackgroundSyncThread() {
    VX_LOG_DEBUG("Background sync thread started for periodic data synchronization");
    WaitFor(settings.firstSyncDelay, [this] { return !running.load(); });
    while (running.load()) {
        const auto last = lastSyncTime.load();
        const bool due = last == kNeverSynced ||
                         std::chrono::steady_clock::duration(SteadyNow() - last) > std::chrono::milliseconds(syncIntervalMs);
        if (notificationHandler && due) {
            VX_LOG_INFO("Background sync: Fetching face data updates (force_sync=false)");
            FetchAndStoreFaceData(false);
        } else {
            VX_LOG_DEBUG("Skipping background sync - not connected or just synced");
        }
        if (WaitFor(std::chrono::milliseconds(syncIntervalMs), [this] { return !running.load(); })) {
            break;
        }
    }
    VX_LOG_DEBUG("Background sync thread stopped");
}

// The finished flag is shared with the thread, so it survives the Worker being moved, replaced or
// detached.
FaceDataClient::Worker FaceDataClient::StartWorker(std::function<void()> body) {
    Worker worker;
    worker.finished = std::make_shared<bool>(false);
    worker.thread = std::thread([this, body = std::move(body), finished = worker.finished] {
        body();
        // Notified under the lock: once a waiter sees the flag, this thread
        // no longer touches the client (the destructor relies on it).
        std::lock_guard<std::mutex> lock(wakeMutex);
        *finished = true;
        wakeCv.notify_all();
    });
    return worker;
}

// Returns at once for an empty worker or when called from the worker's own thread, which could not
// join itself. Otherwise it joins a worker that ends within limit, or detaches it and keeps its
// flag for the destructor.
void FaceDataClient::StopWorker(Worker &worker, std::chrono::milliseconds limit, const char *name) {
    if (!worker.thread.joinable() || worker.thread.get_id() == std::this_thread::get_id()) {
        return;
    }
    const std::shared_ptr<bool> finished = worker.finished;
    if (WaitFor(limit, [&] { return *finished; })) {
        worker.thread.join();
        VX_LOG_DEBUG("{} thread stopped successfully", name);
        return;
    }
    // Stuck in a call (a database read that does not return): Stop must not
    // hang on it. It ends at its next check of `running`.
    VX_LOG_WARN("{} thread did not exit cleanly within {}s, detaching", name, Seconds(limit));
    worker.thread.detach();
    detachedWorkers.push_back(finished);
}

// Waits with no time limit. Each worker sets its flag under wakeMutex and notifies, so this wakes
// once the last detached worker ends.
void FaceDataClient::AwaitDetachedWorkers() {
    std::unique_lock<std::mutex> lock(wakeMutex);
    const auto allFinished = [this] {
        for (const auto &finished : detachedWorkers) {
            if (!*finished) {
                return false;
            }
        }
        return true;
    };
    if (!allFinished()) {
        VX_LOG_WARN("Waiting for worker threads left running at stop before releasing the client");
        wakeCv.wait(lock, allFinished);
    }
    detachedWorkers.clear();
}

// Runs fn inline on the loop thread, or when the loop is not running, since a posted task would
// never run and the wait would hang. Otherwise it posts a copy of fn and blocks until the loop has
// run it.
void FaceDataClient::RunOnLoopAndWait(const std::function<void()> &fn) {
    const auto &loop = eventLoopThread->loop();
    if (loop->isInLoopThread() || !eventLoopThread->isRunning()) {
        fn();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    loop->post([fn, done] {
        fn();
        done->set_value();
    });
    finished.wait();
}

void FaceDataClient::Stop() {
    // exchange lets only one caller past, so a second Stop, or the destructor's, returns here.
    if (!running.exchange(false)) {
        return;
    }
    synced.store(false);
    try {
        {
            // Wake every sleeping worker at once.
            std::lock_guard<std::mutex> lock(wakeMutex);
            // The new generation makes every registration worker's current() false. running is
            // already false for the sync worker, so one notify ends both waits.
            ++registrationGeneration;
        }
        wakeCv.notify_all();

        if (wsClient) {
            RunOnLoopAndWait([this] { wsClient->close(); });
        }
        // Once the loop is joined, no callback can start a new registration worker or store data
        // while the workers are being stopped.
        eventLoopThread->stop();
        eventLoopThread->join();

        StopWorker(syncThread, settings.syncThreadStopLimit, "Background sync");
        {
            // Neither worker ever waits on the loop, so this is safe on any thread.
            std::lock_guard<std::mutex> lock(workerMutex);
            StopWorker(registrationThread, settings.registrationThreadStopLimit, "Registration");
        }
        VX_LOG_INFO("FaceDataClient stopped successfully");
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Error stopping FaceDataClient: {}", e.what());
    }
}

// Runs on the loop. The old worker is joined before its replacement starts, so at most one
// registration worker runs. Under workerMutex, Stop never sees a half-replaced worker.
void FaceDataClient::OnWebSocketConnected() {
    VX_LOG_INFO("WebSocket connected to: {}", wsUrl);
    registered.store(false);
    std::lock_guard<std::mutex> lock(workerMutex);
    uint64_t generation;
    {
        // Tell the worker of an earlier connection to end; it never waits
        // on this loop, so joining it here is quick.
        std::lock_guard<std::mutex> wakeLock(wakeMutex);
        generation = ++registrationGeneration;
    }
    wakeCv.notify_all();
    if (registrationThread.thread.joinable()) {
        registrationThread.thread.join();
    }
    // A connection that opens during Stop starts no worker.
    if (!running.load()) {
        return;
    }
    registrationThread = StartWorker([this, generation] { RegistrationWorkerThread(generation); });
}

// Both flags drop so the next successful registration runs a full fetch. During Stop the flags are
// left as Stop set them.
void FaceDataClient::OnWebSocketDisconnected() {
    VX_LOG_DEBUG("WebSocket disconnected from: {}", wsUrl);
    if (running.load()) {
        synced.store(false);
        registered.store(false);
    }
}

// Repeats until registered, superseded by a newer connection, or stopped. Each round sends a
// request, waits up to registrationTimeout for the response, then pauses registrationRetryDelay.
// With the defaults that is one request about every 35 s. A failed send skips the response wait
// and goes straight to the pause.
void FaceDataClient::RegistrationWorkerThread(uint64_t generation) {
    const json body = {{"channels",
                        {"user_assets.face.create", "user_assets.face.update", "user_assets.face.delete",
                         "user_assets.data.changed", "user_assets.config.update"}},
                       {"client_name", "AIDaemonClient"}};
    const std::string bodyText = body.dump();
    auto current = [&] { return running.load() && registrationGeneration == generation; };
    auto settled = [&] { return !current() || registered.load(); };

    while (!settled()) {
        VX_LOG_INFO("Attempting to register for events...");
        if (SendRegisterRequest(bodyText)) {
            VX_LOG_DEBUG("Registration request sent, waiting for response...");
            WaitFor(settings.registrationTimeout, settled);
            // registered is set under wakeMutex and notified, so this wait ends as soon as the
            // response is handled.
            if (registered.load()) {
                VX_LOG_INFO("Event registration completed successfully");
                return;
            }
            if (settled()) {
                break;
            }
            VX_LOG_WARN("Registration response timeout after {}s, retrying in {}s...",
                        Seconds(settings.registrationTimeout), Seconds(settings.registrationRetryDelay));
        } else {
            VX_LOG_ERROR("Failed to send registration request, retrying in {}s...",
                         Seconds(settings.registrationRetryDelay));
        }
        if (WaitFor(settings.registrationRetryDelay, settled)) {
            break;
        }
    }
    if (!running.load()) {
        VX_LOG_INFO("Registration thread stopped");
    }
}

bool FaceDataClient::SendRegisterRequest(const std::string &body) {
    // Each attempt composes a new request with a fresh id.
    const std::string header = MakeRequestHeader(NewMessageId(), NowMilliseconds(), QMX::kRegister);
    const FrelkPtr message = ComposeQMXMessage(header, body);
    if (!message) {
        VX_LOG_ERROR("frelk_compose() fail!\n");
        return false;
    }
    // The WebSocket client hands the bytes to its loop, which writes them.
    const int sent = wsClient->sendBinary(frelk_data(message.get()), frelk_size(message.get()));
    if (sent <= 0) {
        VX_LOG_ERROR("Send msg failed");
        return false;
    }
    return true;
}

bool FaceDataClient::ParseQMXMessage(const std::string &raw, json &header, json &body) {
    return qelt::vexa::ParseQMXMessage(raw.data(), raw.size(), header, body);
}

void FaceDataClient::OnWebSocketMessage(const std::string &message) {
    // Messages arrive whole, so most are complete frelk messages and are
    // handled at once. Bytes are held only while they make a valid start of
    // one that is not all there yet.
    if (!messageBuffer.empty()) {
        // The held bytes are retried with the new message appended. If that is complete, the whole
        // is handled as one message.
        std::string combined = messageBuffer + message;
        uint64_t needed = 0;
        const frelk_completeness status = CheckFrelk(combined, &needed);
        if (status == FRELK_COMPLETE) {
            messageBuffer.clear();
            HandleWebSocketMessage(combined);
            return;
        }
        // A message that is complete by itself never continues another one.
        if (status == FRELK_INCOMPLETE && CheckFrelk(message, nullptr) != FRELK_COMPLETE) {
            HoldIncomplete(std::move(combined), needed);
            return;
        }
        VX_LOG_WARN("Dropping {} held bytes of a WebSocket message that was never completed", messageBuffer.size());
        messageBuffer.clear();
    }
    uint64_t needed = 0;
    if (CheckFrelk(message, &needed) == FRELK_INCOMPLETE) {
        HoldIncomplete(message, needed);
        return;
    }
    // Complete, or malformed: parsing reports the latter.
    HandleWebSocketMessage(message);
}

void FaceDataClient::HoldIncomplete(std::string bytes, uint64_t needed) {
    // Checked against what the whole message needs, not what has arrived: with the default 4 MiB
    // limit, a message needing 5 MiB is dropped at its first part.
    if (needed > settings.maxMessageBuffer) {
        VX_LOG_WARN("Dropping {} bytes of an unfinished WebSocket message: it needs {} bytes, over the {}-byte limit",
                    bytes.size(), needed, settings.maxMessageBuffer);
        messageBuffer.clear();
        return;
    }
    messageBuffer = std::move(bytes);
}

void FaceDataClient::HandleWebSocketMessage(const std::string &full) {
    try {
        json header;
        json body;
        // The parse result is ignored. A malformed message leaves header as a non-object, so
        // neither branch below matches.
        ParseQMXMessage(full, header, body);
        VX_LOG_DEBUG("Received WebSocket message: {} {}", JsonTextPrefix(header), JsonTextPrefix(body));
        // Messages that arrive during Stop are logged but not acted on.
        if (!running.load()) {
            return;
        }
        if (header.is_object() && header.contains(QMX::kType) && header[QMX::kType] == QMX::kResponse) {
            // Any response with errorCode 0 counts as the registration answer; other responses
            // only log the error.
            if (header.contains("errorCode") && header["errorCode"] == 0) {
                VX_LOG_INFO("Event registration successful");
                {
                    std::lock_guard<std::mutex> lock(wakeMutex);
                    registered.store(true);
                }
                wakeCv.notify_all();
                // Only the first successful registration after a disconnect or startup forces a
                // full fetch; while synced, nothing is fetched here.
                if (notificationHandler && !synced.load()) {
                    FetchAndStoreFaceData(true);
                }
            } else {
                VX_LOG_ERROR("Event registration failed: {}",
                             header.contains(QMX::kError) ? JsonTextPrefix(header[QMX::kError]) : "Unknown error");
            }
        }
        if (header.is_object() && header.contains(QMX::kType) && header[QMX::kType] == QMX::kEvent &&
            header.contains(QMX::kName)) {
            const json &name = header[QMX::kName];
            if (name == "user_assets.face.update" || name == "user_assets.face.create") {
                FetchAndStoreFaceData(false);
            } else if (name == "user_assets.face.delete") {
                ProcessFaceDeleteEvent(body);
            } else if (name == "user_assets.data.changed") {
                VX_LOG_INFO("Received user_assets.data.changed event, force syncing face data");
                FetchAndStoreFaceData(true);
            }
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to parse WebSocket message: {}", TextPrefix(e.what()));
    }
}

// Both fields must be present, or nothing happens. get throws for non-string values, and
// HandleWebSocketMessage catches that. A successful delete is announced as one change.
void FaceDataClient::ProcessFaceDeleteEvent(const json &body) {
    VX_LOG_DEBUG("Processing face delete event: {}", JsonTextPrefix(body));
    if (!body.is_object() || !body.contains("user_id") || !body.contains("face_token")) {
        return;
    }
    const std::string userId = body["user_id"].get<std::string>();
    const std::string token = body["face_token"].get<std::string>();
    if (dataHandler->DeleteFaceData(userId, token)) {
        VX_LOG_INFO("Face data deleted successfully");
        Notify(1, NowMilliseconds());
    } else {
        VX_LOG_ERROR("Failed to delete face data");
    }
}

// A forced fetch asks for everything, for example "...reader_list?last_update_time=0"; otherwise
// it asks from the newest stored last_update_time in seconds. fetchMutex covers only building and
// sending the request; the response is handled later in OnFetchResponse.
void FaceDataClient::FetchAndStoreFaceData(bool forceSync) {
    if (!httpClient) {
        VX_LOG_ERROR("HTTP client not initialized");
        return;
    }
    std::lock_guard<std::mutex> lock(fetchMutex);
    net::HttpClientRequest request;
    request.method = "GET";
    const int64_t since = forceSync ? 0 : dataHandler->GetLastUpdateTime();
    request.url = apiUrl + "?last_update_time=" + std::to_string(since);
    VX_LOG_DEBUG("Fetching face data from API: {}", request.url);
    request.timeout = settings.httpTimeout;
    httpClient->send(std::move(request),
                     [this, forceSync](const std::shared_ptr<net::HttpClientResponse> &response) {
                         OnFetchResponse(response, forceSync);
                     });
}

// synced is set either way, but the sync clock moves only when something was stored, so an empty
// incremental answer leaves the background check due as before.
void FaceDataClient::MarkSynced(bool stored) {
    if (stored) {
        lastSyncTime.store(SteadyNow());
    }
    synced.store(true);
}

// Every failure clears synced, so the next successful registration forces a full fetch. An answer
// that is not an object or has no data field returns without touching synced.
void FaceDataClient::OnFetchResponse(const std::shared_ptr<net::HttpClientResponse> &response, bool forceSync) {
    if (!response) {
        // Also a body over the size limit: the HTTP client refuses it.
        VX_LOG_ERROR("HTTP request failed - no response");
        synced.store(false);
        return;
    }
    if (response->status != 200) {
        VX_LOG_ERROR("HTTP request failed with status: {}", response->status);
        synced.store(false);
        return;
    }
    // A second check on the body size, made here as well as in the HTTP client's own limit.
    if (response->body.size() > settings.maxResponseBody) {
        VX_LOG_ERROR("HTTP response refused: body of {} bytes is over the limit of {} bytes", response->body.size(),
                     settings.maxResponseBody);
        synced.store(false);
        return;
    }
    try {
        const json parsed = ParseJsonBounded(response->body);
        VX_LOG_DEBUG("Fetched face data from API, response size: {}", response->body.size());
        if (!parsed.is_object() || !parsed.contains("data")) {
            return;
        }
        const json &data = parsed["data"];
        if (data.empty()) {
            // An empty forced answer still clears the table through an empty batch with clear set.
            if (forceSync && !StoreFaceDataBatchWithTransaction(json::array(), true)) {
                // The table keeps its old rows, so the client is not in step.
                VX_LOG_ERROR("Failed to store face data");
                synced.store(false);
                return;
            }
            VX_LOG_INFO("No face data to store");
            MarkSynced(forceSync);
            return;
        }
        if (StoreFaceDataBatchWithTransaction(data, forceSync)) {
            VX_LOG_INFO("Face data stored successfully (force_sync={})", forceSync);
            MarkSynced(true);
        } else {
            VX_LOG_ERROR("Failed to store face data");
            synced.store(false);
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to parse API response: {}", e.what());
        synced.store(false);
    }
}

// Counts a delete as -1 and adds the records the insert accepted. For example, one status-2 record
// and three status-1 records of which two pass the checks give 1. Records without status, or with
// status 0, are skipped. The handler is notified only after the commit, stamped with storeTime in
// milliseconds.
bool FaceDataClient::StoreFaceDataBatchWithTransaction(const json &data, bool clear) {
    const auto started = std::chrono::steady_clock::now();
    const auto storeTime = std::chrono::system_clock::now();
    std::unique_ptr<pqxx::work> transaction;
    try {
        transaction = std::make_unique<pqxx::work>(dataHandler->WriteConnection());
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to store face data batch with transaction: {}", e.what());
        return false;
    }
    // Any failure below leaves the table as it was: the batch is all or nothing.
    auto fail = [&](const char *line) {
        VX_LOG_ERROR(fmt::runtime(line));
        transaction->abort();
        return false;
    };
    int64_t count = 0;
    try {
        if (clear) {
            VX_LOG_INFO("Clearing existing face data within transaction");
            if (!dataHandler->ClearExistingDataInTransaction(*transaction)) {
                return fail("Failed to clear existing data");
            }
        }
        auto deleteRecord = [&](const json &record) {
            std::string userId, token;
            // A removed record that names no face counts as deleted rather than failing the batch.
            return !RemovedFaceOf(record, userId, token) ||
                   dataHandler->DeleteFaceDataInTransaction(userId, token, *transaction);
        };
        if (data.is_array()) {
            json kept = json::array();
            for (const json &record : data) {
                if (!record.is_object() || !record.contains("status")) {
                    continue;
                }
                const int64_t status = record["status"].get<int64_t>();
                if (status >= 2) {
                    if (!deleteRecord(record)) {
                        return fail("Failed to delete face data");
                    }
                    --count;
                } else if (status == 1) {
                    kept.push_back(record);
                }
            }
            std::size_t accepted = 0;
            if (!kept.empty() &&
                !dataHandler->BatchInsertFaceDataInTransaction(kept, storeTime, *transaction, kInsertChunkSize,
                                                               &accepted)) {
                return fail("Failed to batch insert face data");
            }
            count += static_cast<int64_t>(accepted);
        } else if (data.is_object() && data.contains("status")) {
            const int64_t status = data["status"].get<int64_t>();
            if (status == 1) {
                std::size_t accepted = 0;
                if (!dataHandler->BatchInsertFaceDataInTransaction(json::array({data}), storeTime, *transaction, 1,
                                                                   &accepted)) {
                    return fail("Failed to store face data item");
                }
                count += static_cast<int64_t>(accepted);
            } else if (status >= 2 && !deleteRecord(data)) {
                return fail("Failed to delete face data");
            }
        }
        transaction->commit();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Transaction failed, rolling back: {}", e.what());
        transaction->abort();
        return false;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    VX_LOG_INFO("Stored {} face data records (transactional, clear={}, duration={}ms)", count, clear, elapsed);
    Notify(count, std::chrono::duration_cast<std::chrono::milliseconds>(storeTime.time_since_epoch()).count());
    return true;
}

// Unlike the transactional path, a failed delete or insert does not stop the rest: ok records that
// one failed, and changed records that something was committed.
bool FaceDataClient::StoreFaceDataBatch(const json &data) {
    if (!dataHandler) {
        VX_LOG_ERROR("Failed to store face data batch: {}", "not initialized");
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto storeTime = std::chrono::system_clock::now();
    int64_t count = 0;
    bool ok = true;
    bool changed = false;  // something was committed
    // True when the record's face is gone (or names none); false when the delete failed.
    auto removeRecord = [&](const json &record) {
        std::string userId, token;
        if (!RemovedFaceOf(record, userId, token)) {
            return true;
        }
        if (!dataHandler->DeleteFaceData(userId, token)) {
            VX_LOG_ERROR("Failed to delete face data");
            return false;
        }
        changed = true;
        return true;
    };
    try {
        if (data.is_array()) {
            json kept = json::array();
            for (const json &record : data) {
                if (!record.is_object() || !record.contains("status")) {
                    continue;
                }
                const int64_t status = record["status"].get<int64_t>();
                if (status >= 2) {
                    if (removeRecord(record)) {
                        // Counted only when the face is gone; a record naming no face counts too,
                        // as removeRecord returns true for it.
                        --count;
                    } else {
                        ok = false;
                    }
                } else if (status == 1) {
                    kept.push_back(record);
                }
            }
            std::size_t stored = 0;
            if (!kept.empty() && !dataHandler->BatchInsertFaceData(kept, storeTime, &stored)) {
                VX_LOG_ERROR("Failed to batch insert face data");
                ok = false;
            }
            count += static_cast<int64_t>(stored);
            changed = changed || stored != 0;
        } else if (data.is_object() && data.contains("status")) {
            const int64_t status = data["status"].get<int64_t>();
            if (status == 1) {
                std::size_t stored = 0;
                if (!dataHandler->InsertOrUpdateFaceData(data, storeTime, &stored)) {
                    VX_LOG_ERROR("Failed to store face data item");
                    ok = false;
                }
                count += static_cast<int64_t>(stored);
                changed = changed || stored != 0;
            } else if (status >= 2 && !removeRecord(data)) {
                ok = false;
            }
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to store face data batch: {}", TextPrefix(e.what()));
        ok = false;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    VX_LOG_INFO("Stored {} face data records (non-transactional, duration={}ms)", count, elapsed);
    // Whatever was committed before a failure stays, so it is announced too.
    if (ok || changed) {
        Notify(count, std::chrono::duration_cast<std::chrono::milliseconds>(storeTime.time_since_epoch()).count());
    }
    return ok;
}

// Nothing is sent without a handler. The event is always face_data_updated, with the change count,
// which can be negative when deletes outnumber inserts, and a timestamp in milliseconds.
void FaceDataClient::Notify(int64_t count, int64_t timestampMs) {
    if (!notificationHandler) {
        return;
    }
    // A failing handler must not turn a committed change into a reported failure.
    try {
        notificationHandler->OnFaceDataChanged(kFaceDataUpdated, json{{"count", count}, {"timestamp", timestampMs}});
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Face data notification failed: {}", e.what());
    }
}

}  // namespace qelt::vexa

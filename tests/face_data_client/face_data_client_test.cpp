/*
 * Tests FaceDataClient against a fake asset service, which answers the HTTP list request and
 * carries WebSocket events, and against a PostgreSQL test database that receives the stored faces.
 * Each ClientTest gets a fresh database, a log capture, the fake service and a recording
 * notification handler. A test typically starts a client, waits on handler notifications or on log
 * lines, then compares the table through Faces() and the request paths the service saw.
 * FastSettings keeps periodic work and pings quiet unless a test shortens them, and every wait is
 * bounded by kWaitLimit, so a slow machine delays a test rather than failing it.
 */
#include "qelt/face_data_client/face_data_client.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "fake_asset_service.h"
#include "qelt/qmx/qmx_message.h"
#include "test_helpers.h"

namespace {

using facedata_test::FakeAssetService;
using facedata_test::LogCapture;
using facedata_test::Record;
using facedata_test::TestDatabase;
using json = nlohmann::json;
using namespace std::chrono_literals;
using qelt::vexa::FaceDataClient;
using qelt::vexa::FaceDataClientSettings;

// The client appends a second count to this path: 0 for a full load, or the stored second for an
// incremental one.
const std::string kListPath = "/api/v1/user_assets/face/reader_list?last_update_time=";
// A register reply with errorCode 0, which the client treats as an accepted subscription.
const json kAccepted = {{"type", "response"}, {"errorCode", 0}};

// The client calls OnFaceDataChanged from its own threads, so every access to `calls` takes the
// mutex, and WaitFor sleeps on the condition variable until enough calls have arrived.
class RecordingHandler : public qelt::utils::FaceDataNotificationHandler {
public:
    void OnFaceDataChanged(const std::string &eventType, const json &data) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(eventType, data);
        // notify_all wakes every waiter, and each one rechecks its own count.
        cv.notify_all();
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit = facedata_test::kWaitLimit) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate form handles spurious wake-ups and returns false when the limit passes
        // before `count` calls have arrived.
        return cv.wait_for(lock, limit, [&] { return calls.size() >= count; });
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    json Last() {
        std::lock_guard<std::mutex> lock(mutex);
        // back() needs at least one recorded call, so callers wait for one first.
        return calls.back().second;
    }
    json At(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        // at() throws for an index not yet recorded, which fails the test instead of reading past
        // the end.
        return calls.at(i).second;
    }
    std::string LastType() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.back().first;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, json>> calls;
};

FaceDataClientSettings FastSettings() {
    FaceDataClientSettings s;
    s.firstSyncDelay = 1h;  // background checks only where a test asks for them
    s.syncInterval = 1h;
    // An answer late under load must not cause a second subscription.
    s.registrationTimeout = facedata_test::kWaitLimit;
    s.registrationRetryDelay = 100ms;
    s.reconnectMinDelay = 50ms;
    s.reconnectMaxDelay = 200ms;
    // Bodies over 64 KiB are refused; the 200 KiB answer in the failure test relies on this cap.
    s.maxResponseBody = 64 * 1024;
    // The fake service blocks in its read until a whole message arrives, so a
    // ping on a connection that lives long enough (a slow run) would stall it.
    s.pingInterval = 1h;
    // A worker slow to see Stop on a loaded machine is not one stuck.
    s.syncThreadStopLimit = facedata_test::kWaitLimit;
    s.registrationThreadStopLimit = facedata_test::kWaitLimit;
    return s;
}

// Polls `done` until it holds or a generous deadline passes.
template <typename Pred>
bool Eventually(Pred done) {
    // A steady clock keeps the deadline unaffected by changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + facedata_test::kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Wall-clock milliseconds since the epoch, the same unit the client uses for its notification and
// header timestamps.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A timestamp in milliseconds since the epoch taken between two readings of
// the clock: a wrong clock, unit or epoch falls outside, a slow machine not.
::testing::AssertionResult Between(int64_t before, const json &timestamp, int64_t after) {
    // A float or string timestamp is rejected before its range is checked.
    if (!timestamp.is_number_integer()) {
        return ::testing::AssertionFailure() << "timestamp " << timestamp.dump() << " is no integer";
    }
    const int64_t value = timestamp.get<int64_t>();
    if (value < before || value > after) {
        return ::testing::AssertionFailure() << "timestamp " << value << " is outside [" << before << ", " << after
                                             << "]";
    }
    return ::testing::AssertionSuccess();
}

// Members are destroyed in reverse order of declaration, so the client goes before the handler it
// points to, the service, the log and the database.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        VEXA_REQUIRE_PG_CLUSTER(cluster);
        db = std::make_unique<TestDatabase>(cluster);
    }

    void TearDown() override {
        // The client is released first, so its threads have stopped before the log is read and
        // before the handler and service are destroyed.
        client.reset();
        if (HasFailure()) {
            // The client's own account of what happened, for the failure report.
            const auto lines = log.Lines();
            // Only the last 200 lines are printed, each cut to 300 characters; the conditional
            // avoids unsigned underflow when there are fewer lines.
            for (std::size_t i = lines.size() > 200 ? lines.size() - 200 : 0; i < lines.size(); ++i) {
                std::cerr << "log: " << lines[i].substr(0, 300) << "\n";
            }
        }
    }

    qelt::vexa::PsqlConfig Config() const { return {db->role(), db->db(), cluster.host, cluster.port}; }

    std::unique_ptr<FaceDataClient> MakeClient(const FaceDataClientSettings &settings, const std::string &wsHost = "",
                                               bool withHandler = true) {
        auto client = std::make_unique<FaceDataClient>(settings);
        // The first host serves HTTP and the second WebSocket events; an empty wsHost uses the
        // fake service for both, while a closed port keeps the event channel from connecting.
        EXPECT_TRUE(client->Init(service.hostPort(), wsHost.empty() ? service.hostPort() : wsHost, Config()));
        // Passing withHandler false installs nullptr, the path in which background checks skip.
        client->SetNotificationHandler(withHandler ? &handler : nullptr);
        return client;
    }

    // A running client that subscribed and loaded `records`.
    void StartSynced(const json &records) {
        // Both responses are set before Start, so the first registration is accepted and its full
        // load finds `records`.
        service.SetRegisterResponse(kAccepted);
        service.SetList(json{{"data", records}});
        client = MakeClient(FastSettings());
        ASSERT_TRUE(client->Start());
        ASSERT_TRUE(handler.WaitFor(1));
        // Waiting for this line as well as the notification ensures the forced store has finished
        // before the test reads the table.
        ASSERT_TRUE(log.WaitFor("Face data stored successfully (force_sync=true)"));
    }

    std::set<std::string> Faces() {
        std::set<std::string> faces;
        for (const auto &row : db->Query("SELECT user_id || '/' || subject_name FROM vx_face_identity_data")) {
            faces.insert(row[0].as<std::string>());
        }
        return faces;
    }

    // The newest last_update_time floored to a whole epoch second; incremental fetches send this
    // value in the list path.
    int64_t StoredSecond() {
        return db->Query("SELECT floor(extract(epoch FROM max(last_update_time)))::bigint FROM vx_face_identity_data")
            [0][0]
            .as<int64_t>();
    }

    vexa_test::PgCluster cluster;
    std::unique_ptr<TestDatabase> db;
    LogCapture log;
    FakeAssetService service;
    RecordingHandler handler;
    std::unique_ptr<FaceDataClient> client;
};

// Init fails when the database refuses the role, yet SetNotificationHandler and Stop still work on
// the client that did not initialise.
TEST_F(ClientTest, InitFailsWhenTheDatabaseRefusesTheRole) {
    FaceDataClient refused;
    auto config = Config();
    config.user = "no_such_role_fd";
    EXPECT_FALSE(refused.Init(service.hostPort(), service.hostPort(), config));
    EXPECT_TRUE(log.Has("Failed to initialize PsqlAssetDataHandler"));
    refused.SetNotificationHandler(&handler);
    refused.Stop();
    EXPECT_FALSE(refused.IsRunning());
}

// The WebSocket host is a closed port and there is no handler, so no subscription happens, each
// background check skips, and the service sees no HTTP request.
TEST_F(ClientTest, StartStopAndBackgroundSkipsWithoutHandler) {
    auto settings = FastSettings();
    settings.firstSyncDelay = 10ms;
    settings.syncInterval = 50ms;
    const std::string down = "127.0.0.1:" + std::to_string(facedata_test::ClosedPort());
    client = MakeClient(settings, down, false);
    // Stop before Start has nothing to stop and must not disturb the later Start.
    client->Stop();  // before Start: nothing
    ASSERT_TRUE(client->Start());
    // A second Start still reports success and logs the already-running line once.
    EXPECT_TRUE(client->Start());
    EXPECT_EQ(log.Count("FaceDataClient is already running"), 1u);
    // Waits for three skip lines, proving the periodic check ran repeatedly without fetching.
    ASSERT_TRUE(log.WaitFor("Skipping background sync - not connected or just synced", 3));
    EXPECT_EQ(log.Count("Background sync thread started for periodic data synchronization"), 1u);
    EXPECT_TRUE(service.Targets().empty());
    EXPECT_TRUE(log.WaitFor("Attempting WebSocket connection to: ws://" + down + "/ws/events"));

    client->Stop();
    // The second Stop does nothing: the stopped line is logged once.
    client->Stop();
    EXPECT_FALSE(client->IsRunning());
    EXPECT_EQ(log.Count("FaceDataClient stopped successfully"), 1u);
    EXPECT_TRUE(log.Has("Background sync thread stopped successfully"));
    EXPECT_FALSE(log.HasPrefix("Background sync thread did not exit cleanly"));
}

TEST_F(ClientTest, SubscriptionForcesAFullLoad) {
    const int64_t before = NowMs();
    ASSERT_NO_FATAL_FAILURE(
        StartSynced(json::array({Record("u1", "a", 1), Record("u1", "b", 2), Record("u2", "a", 3)})));
    EXPECT_EQ(handler.LastType(), "face_data_updated");
    // The count equals the number of stored records, and the only list request is the full one
    // from second 0.
    EXPECT_EQ(handler.Last()["count"], 3);
    EXPECT_TRUE(Between(before, handler.Last()["timestamp"], NowMs()));
    EXPECT_EQ(Faces(), (std::set<std::string>{"u1/a", "u1/b", "u2/a"}));
    EXPECT_EQ(service.Targets(), std::vector<std::string>{kListPath + "0"});
    EXPECT_TRUE(client->IsRegistered());
    EXPECT_TRUE(Eventually([&] { return client->IsSynced(); }));
    EXPECT_TRUE(log.WaitFor("Event registration completed successfully"));

    const auto registers = service.Registers();
    ASSERT_EQ(registers.size(), 1u);
    const json &header = registers[0].header;
    EXPECT_EQ(header["type"], "request");
    EXPECT_EQ(header["action"], "register");
    // 36 characters is the length of a UUID in text form.
    EXPECT_EQ(header["id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(Between(before, header["timestamp"], NowMs()));
    // The body is compared as exact text, so the channel order, key order and spacing are all
    // fixed.
    EXPECT_EQ(registers[0].bodyText,
              "{\"channels\":[\"user_assets.face.create\",\"user_assets.face.update\",\"user_assets.face.delete\","
              "\"user_assets.data.changed\",\"user_assets.config.update\"],\"client_name\":\"AIDaemonClient\"}");
}

TEST_F(ClientTest, ChangeEventsFetchDeleteAndReload) {
    ASSERT_NO_FATAL_FAILURE(
        StartSynced(json::array({Record("u1", "a", 1), Record("u1", "b", 2), Record("u2", "a", 3)})));
    // The incremental fetch below must ask for changes since this second.
    const int64_t second = StoredSecond();

    // Incremental fetch: one face added, one removed, junk statuses ignored.
    json noStatus = Record("u9", "n", 9);
    noStatus.erase("status");
    // In these tests a fourth Record argument of 2 removes a face and 0 is ignored, so the net
    // count is +1 (u3/c) −1 (u1/b) = 0, while the record without a status adds nothing.
    service.SetList(json{{"data", json::array({Record("u3", "c", 4), Record("u1", "b", 2, 2), Record("u9", "z", 9, 0),
                                               noStatus})}});
    service.PushEvent("user_assets.face.create", json::object());
    ASSERT_TRUE(handler.WaitFor(2));
    EXPECT_EQ(handler.Last()["count"], 0);
    // A create event fetches only the changes since the stored second.
    EXPECT_EQ(service.Targets().back(), kListPath + std::to_string(second));
    EXPECT_EQ(Faces(), (std::set<std::string>{"u1/a", "u2/a", "u3/c"}));

    // Only removals: a negative count.
    service.SetList(json{{"data", json::array({Record("u1", "a", 1, 2), Record("u2", "a", 1, 3)})}});
    service.PushEvent("user_assets.face.update", json::object());
    ASSERT_TRUE(handler.WaitFor(3));
    EXPECT_EQ(handler.Last()["count"], -2);
    EXPECT_EQ(Faces(), (std::set<std::string>{"u3/c"}));

    // Events that change nothing, then a delete that does.
    service.PushEvent("user_assets.config.update", json::object());
    service.PushEvent("user_assets.face.delete", {{"user_id", "u3"}});
    service.PushEvent("user_assets.face.delete", {{"user_id", 7}, {"face_token", "c"}});
    service.PushRaw("{\"type\":\"event\"}", false);
    service.PushEvent("user_assets.face.delete", {{"user_id", "u3"}, {"face_token", "c"}});
    ASSERT_TRUE(handler.WaitFor(4));
    // The count staying at 4 shows that the config event, the delete without a face_token, the
    // delete with a numeric user_id and the unparsable message produced no notification; only the
    // final delete did.
    EXPECT_EQ(handler.Count(), 4u);
    EXPECT_EQ(handler.Last()["count"], 1);
    EXPECT_TRUE(Faces().empty());
    EXPECT_TRUE(log.HasPrefix("Failed to parse WebSocket message: "));
    EXPECT_TRUE(log.Has("frelk_parse() fail!\n"));
    EXPECT_TRUE(log.Has("Received WebSocket message: null null"));
    EXPECT_EQ(log.Count("Face data deleted successfully"), 1u);
    // Deletes act on the table directly and make no list request, so the service still holds three
    // targets: the full load and two incremental ones.
    EXPECT_EQ(service.Targets().size(), 3u);

    // Deleting a face that is not stored still counts as one change.
    service.PushEvent("user_assets.face.delete", {{"user_id", "u3"}, {"face_token", "c"}});
    ASSERT_TRUE(handler.WaitFor(5));
    EXPECT_EQ(handler.Last()["count"], 1);

    // data.changed: everything is reloaded from 0 and replaces the table.
    service.SetList(json{{"data", json::array({Record("u5", "x", 5), Record("u5", "y", 6)})}});
    // data.changed fetches from second 0 and replaces the table, so only the two new faces remain.
    service.PushEvent("user_assets.data.changed", json::object());
    ASSERT_TRUE(handler.WaitFor(6));
    EXPECT_EQ(handler.Last()["count"], 2);
    EXPECT_EQ(service.Targets().back(), kListPath + "0");
    EXPECT_EQ(Faces(), (std::set<std::string>{"u5/x", "u5/y"}));
}

TEST_F(ClientTest, RejectedSubscriptionsAreRetried) {
    // A nonzero errorCode is a refusal; the client logs its "error" text and tries again.
    service.SetRegisterResponse({{"type", "response"}, {"errorCode", 5}, {"error", "denied"}});
    service.SetList(json{{"data", json::array({Record("u1", "a", 1)})}});
    auto settings = FastSettings();
    // A short time-out makes the retry come quickly; the expected log line shows it as 0.4s, then
    // 0.1s.
    settings.registrationTimeout = 400ms;
    client = MakeClient(settings);
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(service.WaitForRegisters(2));
    // A late refusal may come after the time-out and the second request.
    EXPECT_TRUE(log.WaitFor("Event registration failed: \"denied\""));
    EXPECT_TRUE(log.HasPrefix("Registration response timeout after 0.4s, retrying in 0.1s..."));
    EXPECT_FALSE(client->IsRegistered());
    // No list request is made before a subscription is accepted.
    EXPECT_TRUE(service.Targets().empty());

    // A reply without errorCode is logged as an unknown error and is retried like a refusal.
    service.SetRegisterResponse({{"type", "response"}});
    ASSERT_TRUE(log.WaitFor("Event registration failed: Unknown error"));
    service.SetRegisterResponse(kAccepted);
    ASSERT_TRUE(handler.WaitFor(1));
    EXPECT_TRUE(client->IsRegistered());
    EXPECT_EQ(Faces(), std::set<std::string>{"u1/a"});
}

TEST_F(ClientTest, LostConnectionResubscribesAndReloadsEverything) {
    ASSERT_NO_FATAL_FAILURE(StartSynced(json::array({Record("u1", "a", 1), Record("u1", "b", 2)})));
    service.SetList(json{{"data", json::array({Record("u2", "c", 3)})}});
    // After the drop the client reconnects, registers again and loads everything from 0, which
    // replaces the table.
    service.DropConnections();
    ASSERT_TRUE(service.WaitForConnections(2));
    ASSERT_TRUE(handler.WaitFor(2));
    EXPECT_EQ(service.Registers().size(), 2u);
    EXPECT_EQ(service.Targets(), (std::vector<std::string>{kListPath + "0", kListPath + "0"}));
    EXPECT_EQ(Faces(), std::set<std::string>{"u2/c"});
    EXPECT_TRUE(Eventually([&] { return client->IsSynced(); }));
}

TEST_F(ClientTest, FailedFetchesAndStoresLeaveTheTableAsItWas) {
    ASSERT_NO_FATAL_FAILURE(StartSynced(json::array({Record("u1", "a", 1), Record("u1", "b", 2)})));
    const std::set<std::string> before = Faces();
    // A numeric user_id and a status given as text are records the store fails on, so the whole
    // batch is rolled back.
    json badRecord = Record("u2", "c", 3);
    badRecord["user_id"] = 42;
    json textStatus = Record("u1", "a", 1);
    textStatus["status"] = "2";

    const struct {
        int status;
        std::string body;
        std::string line;
    } failures[] = {
        {404, "{}", "HTTP request failed with status: 404"},
        {200, "not json", "Failed to parse API response: "},
        {200, json{{"data", json::array({Record("u3", "d", 4), badRecord})}}.dump(), "Failed to batch insert face data"},
        {200, json{{"data", json::array({Record("u3", "d", 4), textStatus})}}.dump(),
         "Transaction failed, rolling back: "},
        // Refused by the HTTP client while reading, or by the size check after it.
        {200, std::string(200 * 1024, ' ') + "{}", "HTTP request failed - no response|HTTP response refused: "},
    };
    for (const auto &failure : failures) {
        SCOPED_TRACE(failure.line);
        service.SetList(failure.status, failure.body);
        service.PushEvent("user_assets.data.changed", json::object());
        ASSERT_TRUE(log.WaitForPrefix(failure.line));
        EXPECT_EQ(Faces(), before);
        // A failed fetch or store clears the synced state.
        EXPECT_TRUE(Eventually([&] { return !client->IsSynced(); }));
    }
    // None of the failures sent a notification; the one counted came from StartSynced.
    EXPECT_EQ(handler.Count(), 1u);

    // An answer without "data" does nothing at all.
    service.SetList(200, "{\"items\":[]}");
    service.PushEvent("user_assets.face.create", json::object());
    // An incremental empty answer marks the client synced without a notification.
    service.SetList(json{{"data", json::array()}});
    service.PushEvent("user_assets.face.update", json::object());
    ASSERT_TRUE(log.WaitFor("No face data to store"));
    EXPECT_TRUE(Eventually([&] { return client->IsSynced(); }));
    EXPECT_EQ(handler.Count(), 1u);
    EXPECT_EQ(Faces(), before);

    // A forced empty answer empties the table and notifies a count of 0.
    service.SetList(json{{"data", nullptr}});
    service.PushEvent("user_assets.data.changed", json::object());
    ASSERT_TRUE(handler.WaitFor(2));
    EXPECT_EQ(handler.Last()["count"], 0);
    EXPECT_TRUE(Faces().empty());
}

TEST_F(ClientTest, BackgroundRecheckFetchesWhenNotRecentlySynced) {
    auto settings = FastSettings();
    settings.firstSyncDelay = 10ms;
    settings.syncInterval = 200ms;
    service.SetList(json{{"data", json::array({Record("u1", "a", 1)})}});
    // The event channel is down, so no subscription happens and the background checks do all the
    // fetching.
    client = MakeClient(settings, "127.0.0.1:" + std::to_string(facedata_test::ClosedPort()));
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(handler.WaitFor(1));
    // Later checks fetch again once the last store is older than the
    // interval, asking only for changes since the stored second.
    ASSERT_TRUE(service.WaitForTargets(2));
    const auto targets = service.Targets();
    EXPECT_EQ(targets[0], kListPath + "0");
    // The notification timestamp in milliseconds divided by 1000 gives the stored second, e.g.
    // 12345678 ms gives 12345, which is what the incremental request carries.
    EXPECT_EQ(targets[1], kListPath + std::to_string(handler.At(0)["timestamp"].get<int64_t>() / 1000));
    EXPECT_GE(log.Count("Background sync: Fetching face data updates (force_sync=false)"), 2u);
    ASSERT_TRUE(handler.WaitFor(2));
    EXPECT_EQ(handler.Last()["count"], 1);
}

TEST_F(ClientTest, BackgroundRecheckSkipsAfterARecentSync) {
    const std::string skip = "Skipping background sync - not connected or just synced";
    const std::string fetch = "Background sync: Fetching face data updates (force_sync=false)";
    service.SetRegisterResponse(kAccepted);
    service.SetList(json{{"data", json::array({Record("u1", "a", 1)})}});
    // The first re-check has to come after the subscription's full load: a
    // machine too slow for that delay gets a second client with a longer one.
    for (const std::chrono::milliseconds delay : {3s, 30s}) {
        // Each attempt starts from a fresh client, and the counts are taken as baselines so only
        // this attempt's lines and requests are counted.
        client.reset();
        const std::size_t targets = service.Targets().size();
        const std::size_t skips = log.Count(skip);
        const std::size_t fetches = log.Count(fetch);
        auto settings = FastSettings();
        settings.firstSyncDelay = delay;
        settings.syncInterval = 1h;
        const auto start = std::chrono::steady_clock::now();
        client = MakeClient(settings);
        ASSERT_TRUE(client->Start());
        ASSERT_TRUE(Eventually([&] { return client->IsSynced(); }));
        // If the full load took longer than the delay, the first check may already have fetched,
        // so this attempt proves nothing and the longer delay is tried.
        if (std::chrono::steady_clock::now() - start >= delay) {
            continue;
        }
        ASSERT_TRUE(log.WaitFor(skip, skips + 1, delay + facedata_test::kWaitLimit));
        // Only the subscription's full load reached the service; the background check skipped
        // instead of fetching.
        EXPECT_EQ(service.Targets().size(), targets + 1);
        EXPECT_EQ(service.Targets().back(), kListPath + "0");
        EXPECT_EQ(log.Count(fetch), fetches);
        return;
    }
    FAIL() << "the full load outlasted every first re-check delay tried";
}

TEST_F(ClientTest, StopWhileAFetchIsInFlight) {
    auto settings = FastSettings();
    settings.firstSyncDelay = 10ms;
    settings.syncInterval = 50ms;
    // The service holds every answer for an hour, so Stop runs while the first list request is
    // still unanswered.
    service.SetDelay(1h);
    client = MakeClient(settings, "127.0.0.1:" + std::to_string(facedata_test::ClosedPort()));
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(service.WaitForTargets(1));
    client->Stop();
    EXPECT_TRUE(log.Has("FaceDataClient stopped successfully"));
    EXPECT_FALSE(log.HasPrefix("Background sync thread did not exit cleanly"));
    client.reset();
    // The held request never completed, so nothing was stored or notified.
    EXPECT_EQ(handler.Count(), 0u);
}

// An event message of exactly `size` bytes on the wire (its body padded).
std::string EventOfSize(const std::string &name, json body, std::size_t size) {
    const std::string header = qelt::vexa::MakeEventHeader("id", NowMs(), name);
    body["pad"] = "";
    const std::size_t bare = FakeAssetService::Compose(header, body.dump()).size();
    EXPECT_LE(bare, size);
    body["pad"] = std::string(size - bare, 'p');
    std::string wire = FakeAssetService::Compose(header, body.dump());
    EXPECT_EQ(wire.size(), size);
    return wire;
}

// Nested(2) is "[[]]"; the string has 2·depth characters.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Index of the first log line starting with `prefix` at or after `from`; the
// line count when there is none.
std::size_t LineIndex(const std::vector<std::string> &lines, const std::string &prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) == 0) {
            return i;
        }
    }
    return lines.size();
}

TEST_F(ClientTest, WholeLongMessagesAreHandledAtOnceAndInOrder) {
    ASSERT_NO_FATAL_FAILURE(StartSynced(json::array({Record("u1", "a", 1), Record("u1", "b", 2)})));
    const int64_t second = StoredSecond();
    service.SetList(json{{"data", json::array({Record("u2", "c", 3)})}});

    // A long create, then at once a short delete: neither waits for the other.
    service.PushRaw(EventOfSize("user_assets.face.create", json::object(), 5000), true);
    service.PushEvent("user_assets.face.delete", {{"user_id", "u1"}, {"face_token", "a"}});
    ASSERT_TRUE(handler.WaitFor(3));
    EXPECT_EQ(Faces(), (std::set<std::string>{"u1/b", "u2/c"}));
    // The create caused an incremental fetch from the stored second, and the delete removed u1/a.
    EXPECT_EQ(service.Targets(), (std::vector<std::string>{kListPath + "0", kListPath + std::to_string(second)}));

    // The create's fetch was asked for before the delete ran.
    const auto lines = log.Lines();
    const std::size_t fetch =
        LineIndex(lines, "Fetching face data from API: http://" + service.hostPort() + kListPath + std::to_string(second));
    const std::size_t deleted = LineIndex(lines, "Face data deleted successfully");
    EXPECT_LT(fetch, deleted);
    EXPECT_LT(deleted, lines.size());
    // No held bytes were dropped, so the long message was never treated as incomplete.
    EXPECT_FALSE(log.HasPrefix("Dropping "));
}

TEST_F(ClientTest, OnlyIncompleteMessagesAreHeld) {
    auto settings = FastSettings();
    // The 64 KiB limit is what the 70 KiB message below exceeds.
    settings.maxMessageBuffer = 64 * 1024;
    service.SetRegisterResponse(kAccepted);
    service.SetList(json{{"data", json::array({Record("u1", "a", 1), Record("u1", "b", 2), Record("u1", "c", 3),
                                               Record("u1", "d", 4)})}});
    client = MakeClient(settings);
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(handler.WaitFor(1));
    auto deleteOf = [](const std::string &token, std::size_t size) {
        return EventOfSize("user_assets.face.delete", {{"user_id", "u1"}, {"face_token", token}}, size);
    };

    // A message cut after 4,096 bytes is completed by the next 10.
    const std::string split = deleteOf("a", 4106);
    service.PushRaw(split.substr(0, 4096), true);
    service.PushRaw(split.substr(4096), true);
    ASSERT_TRUE(handler.WaitFor(2));
    EXPECT_EQ(Faces(), (std::set<std::string>{"u1/b", "u1/c", "u1/d"}));

    // A start that is never finished is dropped, with a line, when a whole
    // message comes instead; that message is handled.
    service.PushRaw(deleteOf("x", 6000).substr(0, 4500), true);
    service.PushRaw(deleteOf("b", 300), true);
    ASSERT_TRUE(handler.WaitFor(3));
    EXPECT_EQ(Faces(), (std::set<std::string>{"u1/c", "u1/d"}));
    EXPECT_TRUE(log.Has("Dropping 4500 held bytes of a WebSocket message that was never completed"));

    // A start whose declared size is past the limit is not held at all.
    const std::string huge = deleteOf("x", 70 * 1024);
    service.PushRaw(huge.substr(0, 8192), true);
    service.PushRaw(huge.substr(8192), true);
    ASSERT_TRUE(log.WaitForPrefix("Dropping 8192 bytes of an unfinished WebSocket message: it needs 71680 bytes"));

    // Bytes that are no frelk message at all are parsed (and refused) at once.
    service.PushRaw(std::string(4096, 'x'), true);
    service.PushRaw(deleteOf("c", 200), true);
    ASSERT_TRUE(handler.WaitFor(4));
    EXPECT_EQ(Faces(), std::set<std::string>{"u1/d"});
    EXPECT_GE(log.Count("frelk_parse() fail!\n"), 2u);
    // Exactly three deletes succeeded: those for a, b and c.
    EXPECT_EQ(log.Count("Face data deleted successfully"), 3u);
}

TEST_F(ClientTest, DeeplyNestedJsonIsRefusedAndTheClientGoesOn) {
    auto settings = FastSettings();
    // The 1 MiB body cap is large enough that the roughly 200,000-character list answer fails on
    // depth, not on size.
    settings.maxResponseBody = 1024 * 1024;
    service.SetRegisterResponse(kAccepted);
    service.SetList(json{{"data", json::array({Record("u1", "a", 1), Record("u1", "b", 2)})}});
    client = MakeClient(settings);
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(handler.WaitFor(1));
    // 100000 brackets deep, far beyond the 64-level limit named in the expected log line.
    const std::string deep = Nested(100000);
    const std::string deleteHeader = qelt::vexa::MakeEventHeader("id", NowMs(), "user_assets.face.delete");
    const std::string deleteBody = json{{"user_id", "u1"}, {"face_token", "a"}}.dump();

    // Over the WebSocket: a deep header, a deep body, a deep "error".
    service.PushFrelk(deep, deleteBody);
    service.PushFrelk(deleteHeader, "{\"user_id\":\"u1\",\"face_token\":" + deep + "}");
    service.PushFrelk("{\"type\":\"response\",\"errorCode\":1,\"error\":" + deep + "}", "{}");
    // Over HTTP: a deep list answer fails the fetch and changes nothing.
    service.SetList(200, "{\"data\":[" + Record("u9", "z", 9).dump() + "," + deep + "]}");
    service.PushEvent("user_assets.data.changed", json::object());
    ASSERT_TRUE(log.WaitForPrefix("Failed to parse API response: JSON nested deeper than 64 levels"));
    EXPECT_EQ(log.Count("JSON nested deeper than 64 levels"), 3u);
    EXPECT_EQ(Faces(), (std::set<std::string>{"u1/a", "u1/b"}));
    EXPECT_EQ(handler.Count(), 1u);

    // The same channel still works.
    service.PushFrelk(deleteHeader, deleteBody);
    ASSERT_TRUE(handler.WaitFor(2));
    EXPECT_EQ(Faces(), std::set<std::string>{"u1/b"});
    // Every log line stays under 4096 characters, so the deep input is never logged in full.
    for (const auto &line : log.Lines()) {
        EXPECT_LT(line.size(), 4096u) << line.substr(0, 100);
    }
}

TEST_F(ClientTest, StopDetachesAWorkerStuckPastItsLimit) {
    auto settings = FastSettings();
    settings.firstSyncDelay = 10ms;
    settings.syncThreadStopLimit = 200ms;
    client = MakeClient(settings, "127.0.0.1:" + std::to_string(facedata_test::ClosedPort()));

    // The background check's first read waits on this lock.
    auto locker = db->Connect();
    auto lockTx = std::make_unique<pqxx::work>(*locker);
    lockTx->exec("LOCK TABLE vx_face_identity_data IN ACCESS EXCLUSIVE MODE");
    ASSERT_TRUE(client->Start());
    // Exactly one backend in this database is waiting on a lock, which is the client's blocked
    // read.
    ASSERT_TRUE(Eventually([&] {
        return db->Query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" +
                         db->db() + "'")[0][0]
                   .as<int>() == 1;
    }));

    // Stop waits 200 ms for the stuck thread, detaches it and still finishes.
    client->Stop();
    EXPECT_TRUE(log.Has("Background sync thread did not exit cleanly within 0.2s, detaching"));
    EXPECT_TRUE(log.Has("FaceDataClient stopped successfully"));
    EXPECT_FALSE(client->IsRunning());

    // Once the read returns, the detached thread ends; the client is only
    // released after that.
    lockTx->commit();
    client.reset();
    EXPECT_TRUE(log.Has("Background sync thread stopped"));
}

TEST_F(ClientTest, BatchStoreWithoutASharedTransaction) {
    // StoreFaceDataBatch is called directly on a client that was never started, and it still
    // notifies the handler.
    client = MakeClient(FastSettings());
    const int64_t before = NowMs();
    ASSERT_TRUE(client->StoreFaceDataBatch(json::array({Record("u1", "a", 1), Record("u1", "b", 2),
                                                        Record("u2", "c", 3)})));
    ASSERT_EQ(handler.Count(), 1u);
    EXPECT_EQ(handler.Last()["count"], 3);
    EXPECT_TRUE(Between(before, handler.Last()["timestamp"], NowMs()));
    EXPECT_EQ(Faces(), (std::set<std::string>{"u1/a", "u1/b", "u2/c"}));

    json noFeature = Record("u8", "y", 8);
    noFeature["metadata"].erase("feature_in_house");
    json noStatus = Record("u9", "n", 9);
    noStatus.erase("status");
    json badUser = Record("u6", "g", 6);
    badUser["user_id"] = 7;
    json badStatus = Record("u5", "f", 5, 2);
    badStatus["status"] = "2";
    const struct {
        const char *name;
        json data;
        bool ok;
        int64_t count;  // of the notification; none when changes is false
        bool notified;
        std::set<std::string> faces;
    } steps[] = {
        {"one added, one removed, the rest ignored",
         json::array({Record("u3", "d", 4), Record("u1", "a", 1, 2), Record("u9", "z", 9, 0), noFeature, noStatus}),
         true, 0, true, {"u1/b", "u2/c", "u3/d"}},
        {"a single removed record", Record("u2", "c", 3, 3), true, 0, true, {"u1/b", "u3/d"}},
        {"a single present record", Record("u4", "e", 5), true, 1, true, {"u1/b", "u3/d", "u4/e"}},
        // A chunk with a bad record falls back to single ones: the good one stays.
        {"a bad record among good ones", json::array({Record("u1", "b", 2, 2), Record("u5", "f", 5), badUser}), true, 0,
         true, {"u3/d", "u4/e", "u5/f"}},
        // A failure keeps what was committed before it, and announces it.
        {"failure after a delete", json::array({Record("u4", "e", 5, 2), badStatus}), false, -1, true,
         {"u3/d", "u5/f"}},
        {"failure before any change", json::array({badStatus}), false, 0, false, {"u3/d", "u5/f"}},
        {"nothing to store", json(5), true, 0, true, {"u3/d", "u5/f"}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = handler.Count();
        EXPECT_EQ(client->StoreFaceDataBatch(step.data), step.ok);
        EXPECT_EQ(Faces(), step.faces);
        // ASSERT, so a missing notification stops the step before Last() reads an earlier call.
        ASSERT_EQ(handler.Count(), before + (step.notified ? 1 : 0));
        if (step.notified) {
            EXPECT_EQ(handler.LastType(), "face_data_updated");
            EXPECT_EQ(handler.Last()["count"], step.count);
        }
    }
}

}  // namespace

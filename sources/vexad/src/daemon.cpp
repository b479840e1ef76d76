#include "qelt/vexad/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "qelt/common/logging.h"
#include "qelt/event_handler/event_handler.h"
#include "qelt/face_data_client/face_data_client.h"
#include "qelt/net/event_loop.h"
#include "qelt/net/http_server.h"
#include "qelt/net/router.h"
#include "qelt/vexa/face_op.h"
#include "qelt/vexad/systemd_watchdog.h"

namespace qelt::vexa {

namespace {

constexpr int kDetachFailedStatus = -10;
constexpr auto kEventChannelPoll = std::chrono::seconds(1);

// Thrown by a start-up step after it logged why; RunDaemon turns it into the
// one failure exit.
struct StartupFailure {};

// What start-up builds, declared in the order it is built so that a failed
// start-up takes it down in reverse. After a good start it lives until the
// process is killed.
struct Services {
    std::unique_ptr<FaceOp> faceOp;
    std::unique_ptr<Watchdog> watchdog;
    net::Router router;
    net::WebSocketService webSocket;
    std::unique_ptr<net::HttpServer> httpServer;
    std::unique_ptr<net::EventLoopThread> eventLoop;
    std::unique_ptr<EventHandler> eventHandler;
    std::unique_ptr<FaceDataClient> faceDataClient;
};

bool IsDirectory(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void SetUpLogging(const std::string &logDirectory, DaemonOptions &options) {
    InitCvLogger(logDirectory);
    VX_LOG_INFO("LAUNCH QELT AI DAEMON");
    if (!IsAcceptedLogLevel(options.logLevel)) {
        VX_LOG_ERROR("Invalid log level: {}", options.logLevel);
        options.logLevel = "info";
    }
    LogSetLevel(kCvLogger, options.logLevel);
}

// Detaches when asked, keeping the working directory and the standard streams.
bool DetachIfAsked(const DaemonOptions &options) {
    if (!options.daemon) {
        return true;
    }
    const int result = ::daemon(1, 1);
    if (result != 0) {
        VX_LOG_ERROR("daemon error: {}", result);
        return false;
    }
    return true;
}

void NotifySystemdReady() {
    const int watchdog = NotifySystemd("WATCHDOG=1");
    const int ready = NotifySystemd("READY=1");
    VX_LOG_INFO("set systemd notified {}, send watchdog notification {}", ready, watchdog);
}

void CreateFaceService(Services &services) { services.faceOp = std::make_unique<FaceOp>(); }

// Started before the face service's initialisation, which may wait long for
// PostgreSQL.
void StartWatchdog(Services &services, std::chrono::milliseconds interval) {
    services.watchdog = std::make_unique<Watchdog>(interval);
}

void InitFaceService(Services &services, const DaemonOptions &options) {
    if (!services.faceOp->Init(options.dbDir, options.modelDir, options.psqlUser, options.psqlDb, options.psqlIp,
                               options.psqlPort)) {
        VX_LOG_ERROR("ai daemon init failed");
        throw StartupFailure{};
    }
}

void RegisterRoutes(Services &services) {
    if (!services.faceOp->RegisterHttp(services.router)) {
        VX_LOG_ERROR("ai daemon register http failed");
        throw StartupFailure{};
    }
    if (!services.faceOp->RegisterWebsocket(services.webSocket)) {
        VX_LOG_ERROR("ai daemon register websocket failed");
        throw StartupFailure{};
    }
}

// One worker for the connections and the face service's pools for the
// handlers: searches and queries run side by side, and the face service
// orders its changes itself. Changes have a pool of their own, larger than
// the cores because a change waiting for its turn holds a thread without
// using it; so do reads of the face store, which wait for PostgreSQL.
void Listen(Services &services, const DaemonOptions &options) {
    net::HttpServerSettings settings;
    settings.host = options.httpIp;
    settings.port = static_cast<unsigned short>(options.port);
    settings.workerThreads = 1;
    FaceOp::SetHandlerPools(settings);
    settings.maxConnections = 1024;
    settings.maxBodySize = kHttpBodyLimit;
    services.httpServer = std::make_unique<net::HttpServer>(settings, services.router, services.webSocket);
    std::string error;
    if (!services.httpServer->start(&error)) {
        VX_LOG_ERROR("ai daemon http server start failed: {}", error);
        throw StartupFailure{};
    }
    VX_LOG_INFO("http server listening on {}:{}", options.httpIp, services.httpServer->port());
    VX_LOG_INFO("face recognition service start running...");
}

// Waits, for as long as it takes, until the surveillance application's event
// channel is open; the HTTP API is served meanwhile.
void ConnectEventChannel(Services &services, const DaemonOptions &options) {
    services.eventLoop = std::make_unique<net::EventLoopThread>();
    services.eventLoop->start();
    services.eventHandler = std::make_unique<EventHandler>(services.eventLoop->loop());
    const std::string url = "ws://" + options.wsIp + ":" + options.wsPort + "/ws/" + options.endpoint + "/v1";
    if (services.eventHandler->Connect(url) < 0) {
        // It would never connect, and start-up would wait for ever.
        VX_LOG_ERROR("event handler cannot use the url {}", url);
        throw StartupFailure{};
    }
    while (!services.eventHandler->IsConnected()) {
        std::this_thread::sleep_for(kEventChannelPoll);
        VX_LOG_DEBUG("WebSocket not connected!");
    }
    VX_LOG_INFO("event handler service start running...");
}

// Without it the daemon still serves the HTTP API and the event channel.
void StartFaceDataClient(Services &services, const DaemonOptions &options) {
    services.faceDataClient = std::make_unique<FaceDataClient>();
    const PsqlConfig config{options.psqlUser, options.psqlDb, options.psqlIp, options.psqlPort};
    const bool initialised =
        services.faceDataClient->Init(options.faceDataApiHost, options.faceDataWsHost, config);
    services.faceDataClient->SetNotificationHandler(services.eventHandler.get());
    VX_LOG_INFO("FaceDataClient notification handler set to EventHandler");
    if (!initialised) {
        VX_LOG_ERROR("Failed to initialize face data client");
        return;
    }
    if (!services.faceDataClient->Start()) {
        VX_LOG_ERROR("Failed to start face data client");
        return;
    }
    VX_LOG_INFO("Face data client initialized and started successfully");
}

}  // namespace

bool ChooseDataRoot(const DaemonEnvironment &environment, DaemonOptions &options) {
    const std::string serviceRoot = DataRootUnder(environment.serviceDataParent);
    const std::string alternativeRoot = DataRootUnder(environment.alternativeDataParent);
    const bool serviceRootExists = IsDirectory(serviceRoot);
    const bool alternativeRootExists = IsDirectory(alternativeRoot);
    if (!serviceRootExists && !alternativeRootExists) {
        VX_LOG_ERROR("Both /data and /srv not exist");
        return false;
    }
    const std::string &root = serviceRootExists ? serviceRoot : alternativeRoot;
    options.dbDir = root + "db/";
    options.modelDir = root + "model/";
    return true;
}

int RunDaemon(int argc, const char *const *argv, const DaemonEnvironment &environment) {
    DaemonOptions options;
    if (const auto status = ParseDaemonOptions(argc, argv, options, std::cout, std::cerr)) {
        return *status;
    }
    SetUpLogging(environment.logDirectory, options);
    if (!DetachIfAsked(options)) {
        return kDetachFailedStatus;
    }
    NotifySystemdReady();
    ChooseDataRoot(environment, options);

    Services services;
    try {
        CreateFaceService(services);
        StartWatchdog(services, environment.keepAliveInterval);
        InitFaceService(services, options);
        RegisterRoutes(services);
        Listen(services, options);
        ConnectEventChannel(services, options);
        StartFaceDataClient(services, options);
    } catch (const StartupFailure &) {
        std::cerr << "Assertion error." << std::endl;
        return EXIT_FAILURE;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("ai daemon start-up failed: {}", e.what());
        std::cerr << "Assertion error." << std::endl;
        return EXIT_FAILURE;
    }
    services.watchdog->Join();  // never returns: the daemon runs until it is killed
    return EXIT_SUCCESS;
}

}  // namespace qelt::vexa

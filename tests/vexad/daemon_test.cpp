// vexad as a real process: readiness and keep-alives over a systemd
// notification socket, the level check, the data root, the event channel
// coming up late, the face-data client failing to start, the HTTP body limit,
// log files it cannot use and start-up failures, against the throwaway
// PostgreSQL cluster.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "fake_asset_service.h"
#include "fake_bastio.h"
#include "net_test_util.h"
#include "pipeline_fixtures/pipeline_models.h"
#include "psql_fixture.h"
#include "vexa_test/test_env.h"
#include "vexa_test/unusable_log_file.h"

namespace {

using namespace std::chrono_literals;
using vexad_test::DaemonProcess;

constexpr const char *kListening = "http server listening on 127.0.0.1:";
constexpr const char *kServing = "face recognition service start running...";
constexpr const char *kEventChannelUp = "event handler service start running...";
constexpr const char *kHandlerSet = "FaceDataClient notification handler set to EventHandler";
constexpr const char *kFaceDataStarted = "Face data client initialized and started successfully";
constexpr const char *kFaceDataFailed = "Failed to initialize face data client";

bool IsDirectory(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The receiving end of a systemd notification socket.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : path(std::move(path)) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", this->path.c_str());
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool ok() const { return bound; }

    // Reads datagrams until `count` have arrived in all, or the limit passes.
    const std::vector<std::string> &Receive(std::size_t count, std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (messages.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n >= 0) {
                messages.emplace_back(buffer, static_cast<std::size_t>(n));
            }
        }
        return messages;
    }

private:
    std::string path;
    int fd = -1;
    bool bound = false;
    std::vector<std::string> messages;
};

// Runs a program with its arguments (its output discarded) and waits; its
// exit status, or -1.
int RunProgram(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A program and its arguments that run what follows them in a mount
// namespace of its own, where `over` is a small tmpfs holding a copy of
// `seed`, filled up to its last byte.
std::vector<std::string> FullDiskLauncher(const std::string &over, const std::string &seed) {
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "--",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o size=4m vexa-full \"$1\" && cp -a \"$2\"/. \"$1\"/ && "
            "{ cat /dev/zero > \"$1/ballast\" 2>/dev/null; shift 2 && exec \"$@\"; }",
            "sh",
            over,
            seed};
}

// Whether a tmpfs can be mounted over `dir` in a mount namespace of its own:
// root, with the right to make namespaces.
bool CanMountPrivately(const std::string &dir) {
    return ::geteuid() == 0 && RunProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                           "/bin/sh", "-c", "mount -t tmpfs -o size=64k vexa-probe \"$1\"", "sh",
                                           dir}) == 0;
}

std::string Bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes zeros to `path` until its disk takes no more.
void FillUp(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const std::vector<char> zeros(1 << 16, 0);
    while (::write(fd, zeros.data(), zeros.size()) > 0) {
    }
    ::close(fd);
}

// Sends a "register" over the served WebSocket, then a greeting, and gives
// the answer: it comes once the register is done.
std::string RegisterOver(unsigned short port, const std::string &imageFolder, const std::string &dbName) {
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> stream(io);
    stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    stream.handshake("127.0.0.1", "/");
    stream.write(boost::asio::buffer(
        nlohmann::json{{"functionName", "register"}, {"imageFolder", imageFolder}, {"dbName", dbName}}.dump()));
    stream.write(boost::asio::buffer(std::string(R"({"functionName": "sayHello"})")));
    boost::beast::flat_buffer buffer;
    stream.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
}

unsigned short PortOf(const std::string &url) {
    const auto start = url.find(':', 5) + 1;
    return static_cast<unsigned short>(std::stoi(url.substr(start, url.find('/', start) - start)));
}

class DaemonTest : public psql_test::PgTest {
protected:
    void SetUp() override {
        psql_test::PgTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        root = tmp.path() + "/root";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // Readiness and keep-alives go nowhere unless a test listens.
        unset.push_back("NOTIFY_SOCKET");
        // The face-data client subscribes and loads one empty list.
        assets.SetRegisterResponse({{"status", "success"}});
        assets.SetList(nlohmann::json{{"data", nlohmann::json::array()}});
    }

    void TearDown() override {
        // Its connections go before the role and database are dropped.
        daemon.reset();
        psql_test::PgTest::TearDown();
    }

    // The options the tests start with; a test's own replace them by name.
    std::vector<std::string> Arguments(const std::map<std::string, std::string> &own) {
        std::map<std::string, std::string> options{
            {"-p", "0"},
            {"-u", role},
            {"--psql", db},
            {"--pIp", cluster.host},
            {"--pport", cluster.port},
            {"-d", root + "/cli/db/"},
            {"-m", root + "/cli/model/"},
            {"--wsIp", "127.0.0.1"},
            {"--wsPort", std::to_string(PortOf(bastio.Url()))},
            {"--faceDataApiHost", assets.hostPort()},
            {"--faceDataWsHost", assets.hostPort()},
            {"-g", "debug"},
        };
        for (const auto &[name, value] : own) {
            options[name] = value;
        }
        std::vector<std::string> args;
        for (const auto &[name, value] : options) {
            if (name == "--wsIp" || name == "--wsPort" || name == "--httpIp") {
                args.push_back(name + "=" + value);  // text flags take their value joined
            } else if (value.empty()) {
                args.push_back(name);  // a plain flag
            } else {
                args.push_back(name);
                args.push_back(value);
            }
        }
        return args;
    }

    void Start(const std::map<std::string, std::string> &own = {}, std::map<std::string, std::string> environment = {}) {
        StartThrough({}, own, std::move(environment));
    }
    // Start run by `launcher` (a program and its arguments), which ends by
    // running the daemon with its arguments in its own place.
    void StartThrough(const std::vector<std::string> &launcher, const std::map<std::string, std::string> &own = {},
                      std::map<std::string, std::string> environment = {}) {
        environment["VEXAD_TEST_ROOT"] = root;
        environment["VEXAD_TEST_KEEPALIVE_MS"] = "100";
        std::vector<std::string> args = Arguments(own);
        if (launcher.empty()) {
            daemon = std::make_unique<DaemonProcess>(VEXAD_TEST_DAEMON, args, environment, unset);
            return;
        }
        args.insert(args.begin(), VEXAD_TEST_DAEMON);
        args.insert(args.begin(), launcher.begin() + 1, launcher.end());
        daemon = std::make_unique<DaemonProcess>(launcher.front(), args, environment, unset);
    }

    // Waits for the HTTP server and returns its port (the daemon got -p 0).
    unsigned short WaitListening() {
        if (!daemon->WaitForOutput(kListening)) {
            ADD_FAILURE() << "the daemon did not listen\n" << daemon->Transcript();
            return 0;
        }
        for (const auto &line : daemon->Stdout()) {
            const auto at = line.find(kListening);
            if (at != std::string::npos) {
                return static_cast<unsigned short>(std::stoi(line.substr(at + std::strlen(kListening))));
            }
        }
        return 0;
    }

    // Stores a verified face of `subject` whose embedding is the unit vector
    // along `axis`, and gives that embedding.
    std::vector<float> StoreKnownFace(int subject, std::size_t axis) {
        std::vector<float> embedding(512, 0.0f);
        embedding.at(axis) = 1.0f;
        Admin("INSERT INTO vx_face_db (subject_id, subject_name, is_verified, is_valid_embed, embed) VALUES (" +
              std::to_string(subject) + ", 'Ola', TRUE, TRUE, '" + nlohmann::json(embedding).dump() + "')");
        return embedding;
    }

    bool Wait(const std::string &line, std::size_t count = 1) {
        const bool seen = daemon->WaitForOutput(line, count);
        EXPECT_TRUE(seen) << "waiting for \"" << line << "\"\n" << daemon->Transcript();
        return seen;
    }

    std::string root;
    std::vector<std::string> unset;
    fake::FakeBastio bastio;
    facedata_test::FakeAssetService assets;
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(DaemonTest, StartsWithItsPeersReportsReadinessAndKeepsAlive) {
    NotifySocket notify(tmp.file("notify.sock"));
    ASSERT_TRUE(notify.ok());
    unset.clear();
    Start({}, {{"NOTIFY_SOCKET", tmp.file("notify.sock")}});

    // "WATCHDOG=1" then "READY=1" from the start-up, then the keep-alives.
    const auto &messages = notify.Receive(5);
    ASSERT_GE(messages.size(), 5u) << daemon->Transcript();
    EXPECT_EQ(messages[0], "WATCHDOG=1");
    EXPECT_EQ(messages[1], "READY=1");
    for (std::size_t i = 2; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i], "WATCHDOG=1");
    }

    const unsigned short port = WaitListening();
    ASSERT_NE(port, 0);
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);
    ASSERT_TRUE(Wait(kFaceDataStarted));
    EXPECT_TRUE(assets.WaitForConnections(1));

    // The start-up in its order.
    const std::vector<std::string> order{"LAUNCH QELT AI DAEMON",
                                         "set systemd notified 1, send watchdog notification 1",
                                         kListening,
                                         kServing,
                                         kEventChannelUp,
                                         kHandlerSet,
                                         kFaceDataStarted};
    long previous = -1;
    for (const auto &line : order) {
        const long at = daemon->IndexOf(line);
        EXPECT_GT(at, previous) << line << "\n" << daemon->Transcript();
        previous = at;
    }
    EXPECT_EQ(daemon->IndexOf("Both /data and /srv not exist") >= 0, true);
    EXPECT_TRUE(IsDirectory(root + "/cli/db"));  // no data root: the command line's
    EXPECT_TRUE(daemon->Running());
}

TEST_F(DaemonTest, EventChannelComingUpLateHoldsBackTheFaceDataClient) {
    bastio.StopListening();
    Start();
    const unsigned short port = WaitListening();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Wait("WebSocket not connected!", 2));
    // The HTTP API is served during the wait; the face-data client waits.
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);
    EXPECT_EQ(daemon->CountOutput(kEventChannelUp), 0u);
    EXPECT_EQ(daemon->CountOutput(kHandlerSet), 0u);
    EXPECT_EQ(assets.Connections(), 0u);

    bastio.StartListening();
    ASSERT_TRUE(Wait(kEventChannelUp));
    ASSERT_TRUE(Wait(kFaceDataStarted));
    EXPECT_TRUE(assets.WaitForConnections(1));
    EXPECT_GE(bastio.Opened(), 1);
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);
}

TEST_F(DaemonTest, FaceDataClientThatCannotStartLeavesTheRestRunning) {
    bastio.StopListening();
    Start();
    const unsigned short port = WaitListening();
    ASSERT_NE(port, 0);
    // The face service holds its connections; new ones of the role are refused.
    Admin("ALTER ROLE " + pqxx::connection(psql_test::AdminConnText(cluster, db)).quote_name(role) + " NOLOGIN");
    bastio.StartListening();

    ASSERT_TRUE(Wait(kFaceDataFailed));
    EXPECT_GE(daemon->IndexOf(kFaceDataFailed), daemon->IndexOf(kHandlerSet));
    EXPECT_GE(daemon->IndexOf(kHandlerSet), daemon->IndexOf(kEventChannelUp));
    EXPECT_EQ(daemon->CountOutput(kFaceDataStarted), 0u);
    EXPECT_EQ(assets.Connections(), 0u);
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);
    EXPECT_TRUE(daemon->Running());
    EXPECT_GE(bastio.Opened(), 1);
}

TEST_F(DaemonTest, RefusedLevelBecomesInfoAndNoSystemdGivesZeros) {
    for (const char *level : {"warning", "verbose"}) {
        Start({{"-g", level}});
        ASSERT_NE(WaitListening(), 0);
        ASSERT_TRUE(Wait(kFaceDataStarted));
        EXPECT_EQ(daemon->CountOutput(std::string("Invalid log level: ") + level), 1u) << level;
        EXPECT_EQ(daemon->CountOutput("set systemd notified 0, send watchdog notification 0"), 1u);
        // At info, the debug lines of the start-up are gone.
        EXPECT_EQ(daemon->CountOutput("<D>"), 0u) << daemon->Transcript();
        daemon.reset();
    }
}

TEST_F(DaemonTest, ExistingDataRootReplacesTheCommandLineDirectories) {
    ASSERT_EQ(::mkdir((root + "/data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/data/vexahub").c_str(), 0755), 0);
    Start();
    ASSERT_NE(WaitListening(), 0);
    EXPECT_TRUE(IsDirectory(root + "/data/vexahub/db"));
    EXPECT_FALSE(IsDirectory(root + "/cli/db"));
    EXPECT_EQ(daemon->CountOutput("Both /data and /srv not exist"), 0u);
}

TEST_F(DaemonTest, BodiesUpTo64MiBReachTheHandlers) {
    Start();
    const unsigned short port = WaitListening();
    ASSERT_NE(port, 0);
    // Past the network layer's 8 MiB default: the handler answers (not JSON).
    const std::string tenMiB(10 * 1024 * 1024, 'x');
    const auto reply = net_test::Fetch(port, "POST", "/psql/savefacedata", tenMiB, "application/json");
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 200);

    // One byte past the limit: refused before any handler runs.
    net_test::RawConnection conn(port);
    conn.write("POST /psql/savefacedata HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(64 * 1024 * 1024 + 1) + "\r\n\r\n{");
    EXPECT_EQ(conn.read().status, 413);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), 0);
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);
}

// A log file the daemon cannot use, "CV"'s and "SYSTEM"'s alike: the start-up
// and the recognizer go on, logging to the console, and the daemon says once
// on each stream which file it left and why.
class UnusableLogFileTest : public DaemonTest, public testing::WithParamInterface<vexa_test::UnusableLogFile> {};

TEST_P(UnusableLogFileTest, DaemonAndRecognizerStartOnTheConsole) {
    const auto &unusable = GetParam();
    if (unusable.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    for (const char *folder : {"/log", "/spare", "/cli", "/cli/model"}) {
        ASSERT_EQ(::mkdir((root + folder).c_str(), 0755), 0) << folder;
    }
    const std::vector<std::string> files{root + "/log/cv_log_rotate.log", root + "/log/sys_log_rotate.log"};
    std::vector<std::string> before;
    for (const auto &file : files) {
        unusable.make(file, root + "/spare");
        before.push_back(vexa_test::Snapshot(file));
    }

    Start();
    const unsigned short port = WaitListening();
    ASSERT_NE(port, 0);
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);
    ASSERT_TRUE(Wait(kFaceDataStarted));
    // The model folder is there: the recognizer was made and kept.
    EXPECT_EQ(daemon->CountOutput("Create Detector: Vx"), 1u) << daemon->Transcript();
    EXPECT_EQ(daemon->CountOutput("Recognizer failed to start"), 0u) << daemon->Transcript();

    daemon->Kill(SIGKILL);
    ASSERT_TRUE(daemon->WaitExit());
    ASSERT_TRUE(daemon->WaitForStderrClosed());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string said = vexa_test::BaseName(files[i]) + " not used (" + unusable.reason + ")";
        EXPECT_EQ(daemon->CountOutput(said), 1u) << said << "\n" << daemon->Transcript();
        std::size_t onStderr = 0;
        for (const auto &line : daemon->Stderr()) {
            onStderr += line.find(said) != std::string::npos;
        }
        EXPECT_EQ(onStderr, 1u) << said << "\n" << daemon->Transcript();
        EXPECT_EQ(vexa_test::Snapshot(files[i]), before[i]) << files[i];
    }
}

INSTANTIATE_TEST_SUITE_P(LogFiles, UnusableLogFileTest, testing::ValuesIn(vexa_test::UnusableLogFiles()),
                         [](const testing::TestParamInfo<vexa_test::UnusableLogFile> &info) {
                             return info.param.name;
                         });

// Processes whose command line holds `mark`, killed when it goes: a detached
// daemon is no child of the test.
class KillByCommandLine {
public:
    explicit KillByCommandLine(std::string mark) : mark(std::move(mark)) {}
    ~KillByCommandLine() {
        for (pid_t pid : Find()) {
            ::kill(pid, SIGKILL);
        }
    }
    std::vector<pid_t> Find() const {
        std::vector<pid_t> found;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            if (CommandLineOf(entry.path()).find(mark) != std::string::npos) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
            }
        }
        return found;
    }

private:
    // Empty for a process that ended while the list was read: reading its
    // command line then fails with ESRCH.
    static std::string CommandLineOf(const std::filesystem::path &process) {
        std::string text;
        const int fd = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return text;
        }
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return got < 0 ? std::string() : text;
    }

    std::string mark;
};

TEST_F(DaemonTest, DetachedDaemonKeepsItsStreams) {
    KillByCommandLine detached(root + "/cli/db/");
    Start({{"--daemon", ""}});
    const auto exit = daemon->WaitExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    // The detached process goes on, writing to the same standard output.
    const unsigned short port = WaitListening();
    ASSERT_NE(port, 0);
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);
    ASSERT_TRUE(Wait(kFaceDataStarted));
    const auto pids = detached.Find();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids.front(), SIGKILL);
    EXPECT_TRUE(daemon->WaitForStderrClosed());
}

// The data disk full to its last byte (a tmpfs in a mount namespace of the
// daemon's own): the daemon starts from PostgreSQL, finds the face saved
// before and says which files it could not write and why; a refused
// register leaves no database and no folder; the import and the export say
// that the disk is full; once space is freed, the export works again
// without a restart.
TEST_F(DaemonTest, StartsAndServesOnAFullDataDisk) {
    const std::string probe = tmp.file("probe");
    ASSERT_EQ(::mkdir(probe.c_str(), 0755), 0);
    if (!CanMountPrivately(probe)) {
        GTEST_SKIP() << "a tmpfs of its own cannot be mounted here (root with mount namespaces needed)";
    }
    pipeline_fixtures::ModelDirectory models;  // a recognizer, so that "register" gets to its database
    const std::string dbDir = root + "/cli/db/";  // as the daemon is given it
    Start({{"-m", models.path()}});
    unsigned short port = WaitListening();
    ASSERT_NE(port, 0);
    const std::vector<float> axis = StoreKnownFace(60, 1);
    const std::string exportKnown = R"({"exportType": "known"})";
    ASSERT_EQ(net_test::Fetch(port, "POST", "/psql/export_db", exportKnown, "application/json").status, 200);
    daemon.reset();
    const std::string seed = tmp.file("seed");
    std::filesystem::copy(dbDir, seed, std::filesystem::copy_options::recursive);
    const std::string photos = tmp.file("photos");
    ASSERT_EQ(::mkdir(photos.c_str(), 0755), 0);

    StartThrough(FullDiskLauncher(dbDir, seed), {{"-m", models.path()}});
    port = WaitListening();
    ASSERT_NE(port, 0);
    // The enrolment root as the daemon sees it.
    const std::string seen = "/proc/" + std::to_string(daemon->Pid()) + "/root" + dbDir;
    ASSERT_TRUE(std::filesystem::exists(seen + "ballast")) << daemon->Transcript();
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);
    const nlohmann::json search = {{"1", {{"embedding", axis}, {"blurness", 50.0}, {"camera_id", "cam-1"}}}};
    auto reply = net_test::Fetch(port, "POST", "/search/subjects", search.dump(), "application/json");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["searched_instances"]["1"]["subject_id"], 60) << reply.body;
    const long said = daemon->IndexOf("The files of known could not be written (" + dbDir + "/known1/vxface.db: ");
    ASSERT_GE(said, 0) << daemon->Transcript();
    EXPECT_NE(daemon->Stdout()[static_cast<std::size_t>(said)].find("No space left on device"), std::string::npos);
    EXPECT_EQ(daemon->CountOutput("Failed to load"), 0u);
    EXPECT_EQ(daemon->CountOutput("ai daemon init failed"), 0u);
    // The start let go of the older shard files it could not replace, and
    // the recorder takes that room at once.
    EXPECT_FALSE(std::filesystem::exists(seen + "known1/vxface.db"));
    FillUp(seen + "ballast2");

    EXPECT_EQ(RegisterOver(port, photos, "staffc"), "hello");
    EXPECT_EQ(daemon->CountOutput("register of staffc refused: an empty database could not be written"), 1u)
        << daemon->Transcript();
    EXPECT_EQ(net_test::Fetch(port, "GET", "/db/staffc").status, 404);
    EXPECT_FALSE(std::filesystem::exists(seen + "staffc1"));

    reply = net_test::Fetch(port, "POST", "/psql/load_db?dbpath=" + dbDir + "known", "", "application/json");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("No space left on device"), std::string::npos) << reply.body;
    reply = net_test::Fetch(port, "POST", "/psql/export_db", exportKnown, "application/json");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("No space left on device"), std::string::npos) << reply.body;
    EXPECT_EQ(Bytes(seen + "known.tgz"), Bytes(seed + "/known.tgz"));
    EXPECT_EQ(Bytes(seen + "known/vxface.json"), Bytes(seed + "/known/vxface.json"));

    ASSERT_TRUE(std::filesystem::remove(seen + "ballast"));
    ASSERT_TRUE(std::filesystem::remove(seen + "ballast2"));
    reply = net_test::Fetch(port, "POST", "/psql/export_db", exportKnown, "application/json");
    EXPECT_EQ(reply.status, 200) << reply.body;
}

// One daemon per data root: a second vexad on a root in use stops at once
// with status 1, naming the root and the first one, before it removes or
// writes anything there; the first goes on serving. Once the first is
// killed, a new start takes the root and clears what it left.
TEST_F(DaemonTest, SecondDaemonOnARootInUseStopsAndTouchesNothing) {
    const std::string dbDir = root + "/cli/db/";  // as the daemon is given it
    Start();
    const unsigned short port = WaitListening();
    ASSERT_NE(port, 0);
    const pid_t first = daemon->Pid();
    // The first one's work in progress, as the second finds it.
    const std::string exporting = dbDir + ".export-Zz99Yy";
    const std::string temporary = dbDir + "known1/vxface.db.tmp-" + std::to_string(first) + "-0";
    ASSERT_EQ(::mkdir(exporting.c_str(), 0755), 0);
    std::filesystem::create_directories(dbDir + "known1");
    std::ofstream(exporting + "/known.tgz") << "being written";
    std::ofstream(temporary) << "being written";
    ASSERT_TRUE(std::filesystem::exists(temporary));

    const std::map<std::string, std::string> environment = {{"VEXAD_TEST_ROOT", root},
                                                            {"VEXAD_TEST_KEEPALIVE_MS", "100"}};
    {
        DaemonProcess second(VEXAD_TEST_DAEMON, Arguments({}), environment, unset);
        const auto ended = second.WaitExit(10s);
        ASSERT_TRUE(ended.has_value()) << second.Transcript();
        EXPECT_TRUE(ended->exited);
        EXPECT_EQ(ended->code, 1) << second.Transcript();
        EXPECT_EQ(second.CountOutput("The enrolment root " + dbDir + " is in use by another daemon ("), 1u)
            << second.Transcript();
        EXPECT_EQ(second.CountOutput("process " + std::to_string(first) + ")"), 1u) << second.Transcript();
        EXPECT_EQ(second.CountOutput(kListening), 0u);
        EXPECT_EQ(second.CountOutput("Removed what a killed run left"), 0u);
    }
    EXPECT_EQ(Bytes(exporting + "/known.tgz"), "being written");
    EXPECT_EQ(Bytes(temporary), "being written");
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);

    daemon->Kill(SIGKILL);
    ASSERT_TRUE(daemon->WaitExit(60s).has_value());
    Start();
    ASSERT_NE(WaitListening(), 0);
    EXPECT_FALSE(std::filesystem::exists(exporting));
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

// A program the daemon runs holds none of its sockets: a tar that outlives
// its killed daemon (one stuck on a slow disk, say) keeps neither the
// listening socket nor the export's connection, so the client learns at
// once that the daemon is gone and a new daemon serves on the same port.
TEST_F(DaemonTest, AProgramOutlivingAKilledDaemonHoldsNoneOfItsSockets) {
    const std::string bin = tmp.file("bin");
    const std::string started = tmp.file("tar.pid");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    // The stand-in tar says that it runs, then waits without end.
    std::ofstream(bin + "/tar") << "#!/bin/sh\n"
                                   "echo $$ > \"$VEXAD_TEST_TAR_PID.new\" && "
                                   "mv \"$VEXAD_TEST_TAR_PID.new\" \"$VEXAD_TEST_TAR_PID\"\n"
                                   "exec sleep 300\n";
    ASSERT_EQ(::chmod((bin + "/tar").c_str(), 0755), 0);
    const char *path = std::getenv("PATH");
    Start({}, {{"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")}, {"VEXAD_TEST_TAR_PID", started}});
    const unsigned short port = WaitListening();
    ASSERT_NE(port, 0);
    StoreKnownFace(61, 3);

    std::atomic<bool> ended{false};
    auto exporting = std::async(std::launch::async, [&] {
        const auto reply = net_test::FetchWithin(120s, port, "POST", "/psql/export_db", R"({"exportType": "known"})",
                                                 "application/json");
        ended = true;
        return reply;
    });
    // Killed before the export's client is waited for.
    struct KillTar {
        std::string pidFile;
        ~KillTar() {
            pid_t pid = 0;
            if (std::ifstream(pidFile) >> pid && pid > 0) {
                ::kill(pid, SIGKILL);
            }
        }
    } tar{started};
    ASSERT_TRUE(psql_test::WaitFor([&] { return std::filesystem::exists(started); }, 60s)) << daemon->Transcript();
    daemon->Kill(SIGKILL);
    ASSERT_TRUE(daemon->WaitExit(60s).has_value());
    EXPECT_TRUE(psql_test::WaitFor([&] { return ended.load(); }, 60s)) << "the export's connection stayed open";

    Start({{"-p", std::to_string(port)}});
    ASSERT_EQ(WaitListening(), port) << daemon->Transcript();
    EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").status, 200);
}

// Failures of the start-up end the process with status 1 and "Assertion
// error." on standard error, never with an abort.
TEST_F(DaemonTest, ListenerThatCannotOpenFailsTheStartUp) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string takenPort = std::to_string(taken.local_endpoint().port());
    struct Case {
        const char *name;
        std::map<std::string, std::string> options;
    };
    const Case cases[] = {
        {"address in use", {{"-p", takenPort}}},
        {"address of no interface here", {{"--httpIp", "192.0.2.1"}}},
    };
    for (const Case &c : cases) {
        Start(c.options);
        const auto exit = daemon->WaitExit();
        ASSERT_TRUE(exit) << c.name << "\n" << daemon->Transcript();
        EXPECT_TRUE(exit->exited) << c.name << ": signal " << exit->code;
        EXPECT_EQ(exit->code, 1) << c.name;
        ASSERT_TRUE(daemon->WaitForStderrClosed());
        EXPECT_EQ(daemon->Stderr(), std::vector<std::string>{"Assertion error."}) << c.name;
        EXPECT_EQ(daemon->CountOutput("ai daemon http server start failed"), 1u) << c.name;
        EXPECT_EQ(daemon->CountOutput(kServing), 0u) << c.name;
        daemon.reset();
    }
}

TEST_F(DaemonTest, FaceServiceThatCannotInitialiseFailsTheStartUp) {
    // The enrolment root cannot be created below a plain file.
    std::ofstream(root + "/file") << "x";
    Start({{"-d", root + "/file/db/"}});
    const auto exit = daemon->WaitExit();
    ASSERT_TRUE(exit) << daemon->Transcript();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 1);
    ASSERT_TRUE(daemon->WaitForStderrClosed());
    EXPECT_EQ(daemon->Stderr(), std::vector<std::string>{"Assertion error."});
    EXPECT_EQ(daemon->CountOutput("ai daemon init failed"), 1u) << daemon->Transcript();
    EXPECT_EQ(daemon->CountOutput(kListening), 0u);
}

// The real program: help and command-line errors end it before anything else.
TEST(VexadProgram, HelpAndCommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *stdoutHas;
        const char *stderrHas;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Vx Face Console Server", nullptr},
        {{"-p", "65536"}, 105, nullptr, "--port"},
        {{"-p", "abc"}, 105, nullptr, "--port"},
        {{"--wsIp", "10.1.2.3"}, 109, nullptr, "10.1.2.3"},
    };
    for (const Case &c : cases) {
        DaemonProcess program(VEXAD_BINARY, c.args, {});
        const auto exit = program.WaitExit();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->code, c.status) << c.args[0];
        ASSERT_TRUE(program.WaitForStderrClosed());
        std::string out;
        for (const auto &l : program.Stdout()) out += l + "\n";
        std::string err;
        for (const auto &l : program.Stderr()) err += l + "\n";
        EXPECT_EQ(out.find("LAUNCH QELT AI DAEMON"), std::string::npos);
        if (c.stdoutHas) {
            EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << out;
        }
        if (c.stderrHas) {
            EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
        }
    }
}

}  // namespace

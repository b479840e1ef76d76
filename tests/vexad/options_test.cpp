// The daemon's command line, the accepted log levels, the choice of the data
// root and the systemd unit file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qelt/vexad/daemon.h"
#include "qelt/vexad/daemon_options.h"
#include "vexa_test/test_env.h"

namespace {

using qelt::vexa::DaemonEnvironment;
using qelt::vexa::DaemonOptions;
using qelt::vexa::ParseDaemonOptions;

// Captures all that one call of ParseDaemonOptions yields: an empty status means parsing finished
// and start-up may go on, while a set status is the exit code to end with. The out and err fields
// hold what the parser wrote to each stream.
struct Parsed {
    std::optional<int> status;
    DaemonOptions options;
    std::string out;
    std::string err;
};

// Parses into a fresh default DaemonOptions with string streams in place of the console, so each
// test sees the filled fields and all printed text without touching the process's own streams.
Parsed Parse(const std::vector<std::string> &args) {
    Parsed p;
    std::ostringstream out;
    std::ostringstream err;
    p.status = ParseDaemonOptions(args, p.options, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

// With no arguments, no status is set and every field keeps its default; the port, paths, log
// level and host defaults here match those the help text must quote.
TEST(DaemonOptions, DefaultsWithoutArguments) {
    const Parsed p = Parse({});
    ASSERT_FALSE(p.status);
    const DaemonOptions &o = p.options;
    EXPECT_EQ(o.httpIp, "127.0.0.1");
    EXPECT_EQ(o.port, 7086u);
    EXPECT_EQ(o.dbDir, "/srv/vexahub/db/");
    EXPECT_EQ(o.modelDir, "/srv/vexahub/model/");
    EXPECT_EQ(o.psqlUser, "marlo-bastio-ai");
    EXPECT_EQ(o.psqlDb, "keen_sight_face");
    EXPECT_EQ(o.psqlIp, "127.0.0.1");
    EXPECT_EQ(o.psqlPort, "5433");
    EXPECT_EQ(o.wsPort, "7080");
    EXPECT_EQ(o.wsIp, "127.0.0.1");
    EXPECT_EQ(o.endpoint, "vexahub");
    EXPECT_EQ(o.logLevel, "info");
    EXPECT_EQ(o.faceDataApiHost, "127.0.0.1:9780");
    EXPECT_EQ(o.faceDataWsHost, "127.0.0.1:9780");
    EXPECT_FALSE(o.daemon);
    EXPECT_FALSE(o.debug);
}

// Mixes three forms: short flags with a separate value ("-p 8086"), long text flags joined by "=",
// and bare switches. A set status would print the parser's error text.
TEST(DaemonOptions, EveryOptionSetsItsField) {
    const Parsed p = Parse({"-p", "8086", "-d", "/x/db/", "-m", "/x/model/", "-u", "role", "--psql", "faces",
                            "--pIp", "10.0.0.5", "--pport=5434", "-g", "verbose", "--daemon", "--debug",
                            "--wsPort=7443", "--wsIp=10.1.2.3", "--httpIp=0.0.0.0", "--endpoint=other",
                            "--faceDataApiHost", "h1:1", "--faceDataWsHost=h2:2"});
    ASSERT_FALSE(p.status) << p.err;
    const DaemonOptions &o = p.options;
    EXPECT_EQ(o.port, 8086u);
    EXPECT_EQ(o.dbDir, "/x/db/");
    EXPECT_EQ(o.modelDir, "/x/model/");
    EXPECT_EQ(o.psqlUser, "role");
    EXPECT_EQ(o.psqlDb, "faces");
    EXPECT_EQ(o.psqlIp, "10.0.0.5");
    EXPECT_EQ(o.psqlPort, "5434");
    EXPECT_EQ(o.logLevel, "verbose");  // checked by the start-up, not the parser
    EXPECT_TRUE(o.daemon);
    EXPECT_TRUE(o.debug);
    EXPECT_EQ(o.wsPort, "7443");
    EXPECT_EQ(o.wsIp, "10.1.2.3");
    EXPECT_EQ(o.httpIp, "0.0.0.0");
    EXPECT_EQ(o.endpoint, "other");
    EXPECT_EQ(o.faceDataApiHost, "h1:1");
    EXPECT_EQ(o.faceDataWsHost, "h2:2");
}

// Ports are taken over the whole range 0 to 65535 inclusive, and a text flag given twice keeps its
// last value.
TEST(DaemonOptions, PortBoundsAndRepeatedFlags) {
    EXPECT_EQ(Parse({"-p", "0"}).options.port, 0u);  // a free port
    EXPECT_EQ(Parse({"-p", "65535"}).options.port, 65535u);
    EXPECT_EQ(Parse({"--wsIp=a", "--wsIp=b"}).options.wsIp, "b");
}

// Each refused line sets a nonzero status, writes to err and leaves out empty. "4294967296" is
// 2^32, which would become 0 if cut to 32 bits, so it shows out-of-range values are refused rather
// than wrapped. A missing value and a stray word are refused too.
TEST(DaemonOptions, CommandLineErrorsEndWithTheParsersStatus) {
    const std::vector<std::vector<std::string>> refused{
        {"-p", "abc"}, {"-p", "-1"}, {"-p", "65536"}, {"-p", "4294967296"}, {"-p"},
        {"--wsIp", "10.1.2.3"},  // the value of a text flag comes only after "="
        {"--unknown"},           {"extra"},
    };
    for (const auto &args : refused) {
        const Parsed p = Parse(args);
        // args[0] is streamed into each failure message so the failing case can be told apart.
        ASSERT_TRUE(p.status) << args[0];
        EXPECT_NE(*p.status, 0) << args[0];
        EXPECT_FALSE(p.err.empty()) << args[0];
        EXPECT_TRUE(p.out.empty()) << args[0];
    }
}

// Both spellings end parsing with status 0 and write the help only to out. The help must carry
// each listed description, defaults included, so changing a default means changing its help text
// too.
TEST(DaemonOptions, HelpPrintsTheOptionsAndEndsWithZero) {
    for (const char *flag : {"-h", "--help"}) {
        const Parsed p = Parse({flag});
        ASSERT_TRUE(p.status);
        EXPECT_EQ(*p.status, 0);
        for (const char *text : {"Vx Face Console Server", "Assign the port the server listens to, default=7086",
                                 "Assign the enroll-db root dir, default=/srv/vexahub/db/",
                                 "Set psql port connect to, default=5433", "Set log level, default=info",
                                 "Face data WebSocket host, default=127.0.0.1:9780", "Set endpoint string"}) {
            EXPECT_NE(p.out.find(text), std::string::npos) << text;
        }
        EXPECT_TRUE(p.err.empty());
    }
}

// Matching is exact and case-sensitive: only these five lower-case names pass, so "INFO" and "info
// " with a trailing space fail.
TEST(DaemonOptions, AcceptedLogLevels) {
    for (const char *level : {"debug", "info", "warn", "error", "critical"}) {
        EXPECT_TRUE(qelt::vexa::IsAcceptedLogLevel(level)) << level;
    }
    // The level setter knows these, the command line does not take them.
    for (const char *level : {"trace", "warning", "err", "off", "verbose", "", "INFO", "info "}) {
        EXPECT_FALSE(qelt::vexa::IsAcceptedLogLevel(level)) << level;
    }
}

// The service parent is tried first, then the alternative. A root counts only when a "vexahub"
// directory exists under the parent; db/ and model/ below it need not exist. A chosen root
// replaces both paths and returns true, e.g. "alternative only" gives tmp + "/data/vexahub/db/".
// Otherwise the result is false and the command-line paths stay.
TEST(DataRoot, ServiceRootFirstThenAlternativeElseTheCommandLine) {
    struct Case {
        const char *name;
        bool service;
        bool alternative;
        const char *dbDir;  // relative to the temporary directory, or the command line's
        const char *modelDir;
    };
    const Case cases[] = {
        {"both", true, true, "srv/vexahub/db/", "srv/vexahub/model/"},
        {"service only", true, false, "srv/vexahub/db/", "srv/vexahub/model/"},
        {"alternative only", false, true, "data/vexahub/db/", "data/vexahub/model/"},
        {"neither", false, false, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // A new temporary directory per case keeps directories made in one case out of the next.
        vexa_test::TempDir tmp;
        if (c.service) {
            ASSERT_EQ(::mkdir(tmp.file("srv").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(tmp.file("srv/vexahub").c_str(), 0755), 0);
        }
        if (c.alternative) {
            ASSERT_EQ(::mkdir(tmp.file("data").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(tmp.file("data/vexahub").c_str(), 0755), 0);
        }
        DaemonEnvironment environment;
        // Both parents end in "/", matching the expected paths built as tmp + "/" + the relative
        // path.
        environment.serviceDataParent = tmp.path() + "/srv/";
        environment.alternativeDataParent = tmp.path() + "/data/";
        DaemonOptions options;
        options.dbDir = "/x/db/";
        options.modelDir = "/x/model/";
        const bool chosen = qelt::vexa::ChooseDataRoot(environment, options);
        // The result must be true exactly when a case expects a rewritten path.
        EXPECT_EQ(chosen, c.dbDir != nullptr) << c.name;
        EXPECT_EQ(options.dbDir, c.dbDir ? tmp.path() + "/" + c.dbDir : "/x/db/") << c.name;
        EXPECT_EQ(options.modelDir, c.modelDir ? tmp.path() + "/" + c.modelDir : "/x/model/") << c.name;
    }
}

// A regular file at srv/vexahub is not taken as a root. The alternative parent is never made, so
// nothing is chosen and dbDir keeps the DaemonOptions default.
TEST(DataRoot, AFileNamedLikeTheRootIsNoRoot) {
    vexa_test::TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.file("srv").c_str(), 0755), 0);
    std::ofstream(tmp.file("srv/vexahub")) << "not a directory";
    DaemonEnvironment environment;
    environment.serviceDataParent = tmp.path() + "/srv/";
    environment.alternativeDataParent = tmp.path() + "/data/";
    DaemonOptions options;
    EXPECT_FALSE(qelt::vexa::ChooseDataRoot(environment, options));
    EXPECT_EQ(options.dbDir, DaemonOptions().dbDir);
}

// Runs a shell command and returns what it printed; status is pclose's.
std::string RunCommand(const std::string &command, int &status) {
    std::string output;
    // Only the command's stdout is read, so callers add 2>&1 to capture its diagnostics as well.
    FILE *pipe = ::popen(command.c_str(), "r");
    // If popen fails, the status is -1 and the output is empty.
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[512];
    // fgets reads at most 511 characters per call, so a longer line arrives in pieces, each
    // appended in order.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    // pclose waits for the command and returns its wait status, which callers decode with
    // WIFEXITED and WEXITSTATUS.
    status = ::pclose(pipe);
    return output;
}

// The unit file as shipped, checked by systemd's own verifier with the
// program path pointed at the built daemon.
TEST(ServiceUnit, PassesSystemdVerification) {
    std::ifstream in(VEXAD_SERVICE_FILE);
    ASSERT_TRUE(in) << VEXAD_SERVICE_FILE;
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    // Each required line includes its newline, so "WatchdogSec=900" would not satisfy
    // "WatchdogSec=90\n".
    for (const char *line : {"Type=notify\n", "NotifyAccess=main\n", "WatchdogSec=90\n", "Restart=on-failure\n",
                             "After=network.target postgresql.service\n", "ExecStart=/usr/local/bin/vexad\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(unit.find("--daemon"), std::string::npos);

    // The text checks above still count when the verifier is missing; only the systemd checks are
    // skipped.
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed: the unit file is not verified";
    }
    const std::string shipped = "ExecStart=/usr/local/bin/vexad";
    // ExecStart is pointed at the built daemon so the verifier checks a program that exists.
    unit.replace(unit.find(shipped), shipped.size(), std::string("ExecStart=") + VEXAD_BINARY);
    vexa_test::TempDir tmp;
    const std::string path = tmp.file("vexad.service");
    std::ofstream(path) << unit;
    int status = 0;
    // The path is single-quoted for the shell.
    const std::string report = RunCommand("systemd-analyze verify '" + path + "' 2>&1", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    // Unknown settings and values are only warnings: any report is a failure.
    EXPECT_EQ(report, "");

    // The sandboxing keeps systemd's exposure rating at 5 or below (the
    // threshold counts tenths).
    const std::string rating =
        RunCommand("systemd-analyze security --offline=yes --threshold=50 '" + path + "' 2>&1", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rating;
    // Checks that the rating report names this unit, showing the analysis ran on the written file.
    EXPECT_NE(rating.find("Overall exposure level for vexad.service"), std::string::npos) << rating;
}

}  // namespace

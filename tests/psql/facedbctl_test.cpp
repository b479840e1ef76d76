// facedbctl run as a program against the throwaway cluster: the tool's own
// code built with its log directory taken from the environment, and the
// shipped program for help and command-line errors.
#include "private_pg_server.h"
#include "psql_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "vexa_test/unusable_log_file.h"

using namespace psql_test;

namespace {

struct ToolRun {
    int status = -1;
    std::string output;  // standard output and error together
    std::string log;     // the "CV" log file
};

std::string ShellQuote(const std::string &arg) {
    std::string out = "'";
    for (char c : arg) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs `program` with `args` and `environment` ("NAME=value " pairs, quoted).
ToolRun Run(const std::string &environment, const std::string &program, const std::vector<std::string> &args) {
    std::string command = environment + ShellQuote(program);
    for (const auto &a : args) {
        command += " " + ShellQuote(a);
    }
    command += " 2>&1";
    ToolRun run;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return run;
    }
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        run.output.append(buf.data(), n);
    }
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// The tool, with its "CV" log file in `logs` rather than in /tmp, where a
// daemon on this host logs.
ToolRun RunToolIn(const vexa_test::TempDir &logs, const std::vector<std::string> &args) {
    ToolRun run = Run("VEXA_TEST_LOG_DIR=" + ShellQuote(logs.path()) + " ", FACEDBCTL_TEST_TOOL, args);
    std::ifstream in(logs.file("cv_log_rotate.log"));
    std::stringstream text;
    text << in.rdbuf();
    run.log = text.str();
    return run;
}

// The same, logging into a folder of the run's own.
ToolRun RunTool(const std::vector<std::string> &args) {
    vexa_test::TempDir logs;
    return RunToolIn(logs, args);
}

// The shipped program, for what ends it before it logs to a file.
ToolRun RunShipped(const std::vector<std::string> &args) { return Run("", FACEDBCTL_PATH, args); }

bool Contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

std::size_t Occurrences(const std::string &haystack, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class FacedbctlTest : public PgTest {};

TEST(Facedbctl, GivesUpWithTheReason) {
    ClosedPort closed;
    ASSERT_FALSE(closed.port.empty());
    const ToolRun refused = RunTool({"-p", closed.port, "-w", "1"});
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(Contains(refused.output, "Fail to init psql connection!")) << refused.output;
    EXPECT_TRUE(Contains(refused.output, "no answer within 1 s: ")) << refused.output;
    EXPECT_TRUE(Contains(refused.output, "Connection refused")) << refused.output;

    // Waiting cannot cure a bad setting: one attempt, whatever the wait.
    const ToolRun noRole = RunTool({"-u", "", "-p", closed.port, "-w", "600"});
    EXPECT_NE(noRole.status, 0);
    EXPECT_TRUE(Contains(noRole.output, "reason: empty role name")) << noRole.output;
    EXPECT_EQ(Occurrences(noRole.output, "PsqlManager::Init in"), 1u);
}

TEST(Facedbctl, HelpAndCommandLineErrors) {
    const ToolRun help = RunShipped({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Contains(help.output, "Vx Face Console Mock DB Communicator"));
    for (const char *text : {"Set psql username, default=postgres", "Set psql db name connect to, default=test",
                             "Set psql table name to interact with, default=vx_face_db",
                             "Set psql db port connect to, default=5433", "Assign the model dir used by recognizer",
                             "Seconds to wait for the psql server to come up, default=30"}) {
        EXPECT_TRUE(Contains(help.output, text)) << text;
    }
    const ToolRun bad = RunShipped({"--no-such-option"});
    EXPECT_NE(bad.status, 0);
    EXPECT_FALSE(Contains(bad.output, "Do INSERT"));
}

TEST_F(FacedbctlTest, RunsTheFixedSequenceOnANewDatabase) {
    ASSERT_EQ(cluster.host, "127.0.0.1");  // the tool has no host option
    const ToolRun first = RunTool({"-u", role, "-d", db, "-p", cluster.port});
    ASSERT_EQ(first.status, 0) << first.output;
    // The store's messages also go to the "CV" file, in the directory given.
    EXPECT_TRUE(Contains(first.log, "<D>: Successfully connected to " + db + " with user " + role)) << first.log;
    EXPECT_TRUE(Contains(first.output, "TABLE \"vx_face_db\""));
    EXPECT_TRUE(Contains(first.output, "1 10 facedbctl_subject_a \nembed: [123, 456, 789]"));
    EXPECT_TRUE(Contains(first.output, "1 3 facedbctl_subject_b \nembed: [123, 456, 789]"));
    const auto order = {"Do INSERT", "Do SELECT", "Do UPDATE", "Do DELETE"};
    std::size_t at = 0;
    for (const char *step : order) {
        at = first.output.find(step, at);
        ASSERT_NE(at, std::string::npos) << step;
    }
    EXPECT_EQ(Admin("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + db + "'")[0][0]
                  .as<std::string>(),
              role);

    // Each run adds a row; rows 1 to 4 take the update, row 5 is deleted.
    for (int run = 2; run <= 5; ++run) {
        ASSERT_EQ(RunTool({"-u", role, "-d", db, "-p", cluster.port}).status, 0);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 4);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db WHERE subject_id = 3"), 4);

}

TEST_F(FacedbctlTest, MissingTableEndsWithFailureNamingIt) {
    ASSERT_EQ(RunTool({"-u", role, "-d", db, "-p", cluster.port}).status, 0);
    const ToolRun missing = RunTool({"-u", role, "-d", db, "-p", cluster.port, "-t", "no_such_table"});
    EXPECT_NE(missing.status, 0);
    EXPECT_TRUE(Contains(missing.output, "Cannot describe table, maybe wrong name / no access right?"));
    EXPECT_TRUE(Contains(missing.output, "table: \"no_such_table\""));
    EXPECT_FALSE(Contains(missing.output, "Do INSERT"));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 1);  // nothing ran on the face table
}

TEST_F(FacedbctlTest, FailedInsertEndsWithFailure) {
    ASSERT_EQ(RunTool({"-u", role, "-d", db, "-p", cluster.port}).status, 0);
    Admin("ALTER TABLE vx_face_db ADD CONSTRAINT no_ten CHECK (subject_id <> 10)");
    const ToolRun run = RunTool({"-u", role, "-d", db, "-p", cluster.port});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(Contains(run.output, "Failed to insert"));
    EXPECT_FALSE(Contains(run.output, "Do SELECT"));
}

// A log file the tool cannot use: it runs its sequence all the same, says
// once which file it left and why, and leaves the file as it was.
class FacedbctlLogFileTest : public PgTest, public testing::WithParamInterface<vexa_test::UnusableLogFile> {};

TEST_P(FacedbctlLogFileTest, RunsOnTheConsole) {
    const auto &unusable = GetParam();
    if (unusable.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    vexa_test::TempDir logs;
    ASSERT_EQ(::mkdir(logs.file("spare").c_str(), 0755), 0);
    const std::string file = logs.file("cv_log_rotate.log");
    unusable.make(file, logs.file("spare"));
    const std::string before = vexa_test::Snapshot(file);

    const ToolRun run = RunToolIn(logs, {"-u", role, "-d", db, "-p", cluster.port});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "1 10 facedbctl_subject_a \nembed: [123, 456, 789]")) << run.output;
    // Once on standard error, once on the console logger.
    EXPECT_EQ(Occurrences(run.output, file + " not used (" + unusable.reason + ")"), 2u) << run.output;
    EXPECT_EQ(vexa_test::Snapshot(file), before);
}

INSTANTIATE_TEST_SUITE_P(LogFiles, FacedbctlLogFileTest, testing::ValuesIn(vexa_test::UnusableLogFiles()),
                         [](const testing::TestParamInfo<vexa_test::UnusableLogFile> &info) {
                             return info.param.name;
                         });

}  // namespace

// The logging set-up: loggers made once with their first settings, the
// formatters, the level names, the log files' rotation, and the console alone
// when a log file cannot be used.
#include "qelt/common/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vexa_test/log_capture.h"
#include "vexa_test/test_env.h"
#include "vexa_test/unusable_log_file.h"

namespace {

// Returns the whole file as text. A file that cannot be opened contributes no characters.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Size of the file at `path`, or -1 when there is none.
long long FileSize(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// The search resumes one past each match start, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// What a program says on standard error and on "CONSOLE" while it lives.
class SaidOnConsole {
public:
    // Only one standard-error capture can run at a time, so each object holds it from construction
    // until Stderr() is first called.
    SaidOnConsole() { testing::internal::CaptureStderr(); }
    // Ends the capture if the test never read it, so that a later test can start its own.
    ~SaidOnConsole() { Stderr(); }
    SaidOnConsole(const SaidOnConsole &) = delete;
    SaidOnConsole &operator=(const SaidOnConsole &) = delete;

    // Standard error since the start; ends its capture.
    const std::string &Stderr() {
        // GetCapturedStderr may be called once per capture, so the text is kept for later calls.
        if (!stderrTaken) {
            stderrText = testing::internal::GetCapturedStderr();
            stderrTaken = true;
        }
        return stderrText;
    }
    const vexa_test::LogCapture &Console() const { return console; }

private:
    // The "%v" pattern records only message text, so expected strings can be matched without time
    // or level.
    vexa_test::LogCapture console{"%v"};
    bool stderrTaken = false;
    std::string stderrText;
};

// New loggers start with level and flush level both at debug. A second InitLoggers with the same
// name returns the existing logger, ignores the new file name, and keeps the level set in between.
TEST(Logging, InitLoggersCreatesOnceAndKeepsFirstSettings) {
    vexa_test::TempDir dir;
    qelt::InitLoggers("T_ONCE", "once", dir.path());
    auto first = spdlog::get("T_ONCE");
    ASSERT_TRUE(first);
    ASSERT_TRUE(spdlog::get(qelt::kConsoleLogger));
    EXPECT_EQ(first->level(), spdlog::level::debug);
    EXPECT_EQ(first->flush_level(), spdlog::level::debug);

    qelt::LogSetLevel("T_ONCE", "error");
    qelt::InitLoggers("T_ONCE", "other", dir.path());
    EXPECT_EQ(spdlog::get("T_ONCE"), first);
    EXPECT_EQ(first->level(), spdlog::level::err);
    // Loggers live in spdlog's global registry beyond this test, so the level is put back to
    // debug.
    qelt::LogSetLevel("T_ONCE", "debug");
}

// In the file, a warning line carries no source location. An error line ends with the file's base
// name and line, e.g. "[file_b.cpp:34]".
TEST(Logging, FilePatternAddsLocationOnlyAboveWarning) {
    vexa_test::TempDir dir;
    qelt::InitLoggers("T_FILE", "pattern", dir.path());
    auto logger = spdlog::get("T_FILE");
    logger->log(spdlog::source_loc{"/x/y/file_a.cpp", 12, "fn"}, spdlog::level::warn, "warned {}", 1);
    logger->log(spdlog::source_loc{"/x/y/file_b.cpp", 34, "fn"}, spdlog::level::err, "failed {}", 2);
    const std::string text = ReadFile(dir.file("pattern.log"));
    EXPECT_NE(text.find("<W>: warned 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<E>: failed 2 [file_b.cpp:34]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("file_a.cpp"), std::string::npos);
}

TEST(Logging, ConsoleFormatterAlwaysDetailed) {
    // A formatter made with true adds the location even to an info line, as the console's does.
    qelt::CustomFormatter formatter(true);
    spdlog::details::log_msg msg(spdlog::source_loc{"/a/b/c.cpp", 7, "f"}, "n", spdlog::level::info, "hello");
    spdlog::memory_buf_t buf;
    formatter.format(msg, buf);
    const std::string line(buf.data(), buf.size());
    EXPECT_NE(line.find("<I>: hello [c.cpp:7]\n"), std::string::npos) << line;
    auto copy = formatter.clone();
    spdlog::memory_buf_t buf2;
    copy->format(msg, buf2);
    // Compares from character 23 onward, past the leading time text, so the clone is shown to
    // write the same level, message and location.
    EXPECT_EQ(std::string(buf2.data(), buf2.size()).substr(23), line.substr(23));
}

// An empty directory puts the file at /tmp/<name>.log. The unique name keeps runs apart, and the
// file is removed afterwards.
TEST(Logging, EmptyDirectoryMeansTmp) {
    const std::string name = vexa_test::UniqueName("vexa_log_probe");
    qelt::InitLoggers("T_TMP", name, "");
    spdlog::get("T_TMP")->info("probe");
    std::ifstream in("/tmp/" + name + ".log");
    EXPECT_TRUE(in.good());
    std::remove(("/tmp/" + name + ".log").c_str());
}

TEST(Logging, LogSetLevelNames) {
    vexa_test::TempDir dir;
    qelt::InitLoggers("T_LEVEL", "level", dir.path());
    auto console = spdlog::get(qelt::kConsoleLogger);
    auto logger = spdlog::get("T_LEVEL");
    // Only lowercase names are known. "warning"/"warn" and "error"/"err" are synonyms, and any
    // other name, including "INFO" and "infoo", turns logging off.
    const std::pair<const char *, spdlog::level::level_enum> cases[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warning", spdlog::level::warn}, {"warn", spdlog::level::warn},  {"error", spdlog::level::err},
        {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
        {"INFO", spdlog::level::off},    {"infoo", spdlog::level::off},
    };
    // Each call sets the named logger's level and flush level, and the console logger's level too.
    for (const auto &[name, level] : cases) {
        qelt::LogSetLevel("T_LEVEL", name);
        EXPECT_EQ(logger->level(), level) << name;
        EXPECT_EQ(logger->flush_level(), level) << name;
        EXPECT_EQ(console->level(), level) << name;
    }
    // A name with no logger behind it still sets the console logger's level.
    qelt::LogSetLevel("NEVER_CREATED", "info");
    EXPECT_EQ(console->level(), spdlog::level::info);
    qelt::LogSetLevel("T_LEVEL", "debug");
}

// A file that cannot be used leaves the logger without a sink, said once,
// and nothing at the path changes.
class UnusableLogFileTest : public testing::TestWithParam<vexa_test::UnusableLogFile> {};

TEST_P(UnusableLogFileTest, LoggerGoesOnWithoutItsFileSayingSoOnce) {
    const auto &unusable = GetParam();
    // Cases marked needsRoot must hand a file to another user, which needs effective uid 0.
    if (unusable.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    vexa_test::TempDir dir;
    const std::string path = dir.file("unusable.log");
    unusable.make(path, dir.path());
    // The snapshot taken before InitLoggers lets the test prove nothing at the path changed.
    const std::string before = vexa_test::Snapshot(path);
    const std::string name = "T_UNUSABLE_" + unusable.name;

    SaidOnConsole said;
    ASSERT_NO_THROW(qelt::InitLoggers(name, "unusable", dir.path()));
    // The second call finds the registered logger, which is why the message below is expected only
    // once.
    qelt::InitLoggers(name, "unusable", dir.path());
    auto logger = spdlog::get(name);
    ASSERT_TRUE(logger);
    // With no sinks, the error logged below goes nowhere, not even to the console.
    EXPECT_TRUE(logger->sinks().empty());
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    EXPECT_EQ(logger->flush_level(), spdlog::level::debug);
    logger->error("never in the file");

    // The same text, "log file <path> not used (<reason>)", must appear exactly once on standard
    // error and once on the console logger.
    const std::string expected = "log file " + path + " not used (" + unusable.reason + ")";
    EXPECT_EQ(Count(said.Stderr(), expected), 1u) << said.Stderr();
    EXPECT_EQ(said.Console().Count(expected), 1u) << said.Console().Text();
    EXPECT_EQ(vexa_test::Snapshot(path), before);

    // The next start finds the path free and logs to the file again.
    spdlog::drop(name);
    std::filesystem::remove_all(path);
    qelt::InitLoggers(name, "unusable", dir.path());
    spdlog::get(name)->info("back in the file");
    EXPECT_NE(ReadFile(path).find("<I>: back in the file\n"), std::string::npos);
    spdlog::drop(name);
}

// A second name of a file could be another user's way into it.
const vexa_test::UnusableLogFile kHardLink{"HardLink", "2 hard links", false,
                                           [](const std::string &path, const std::string &spare) {
                                               // The first name lives in the spare directory, so
                                               // the log path becomes a second link to the file and
                                               // its link count is 2, as the reason text states.
                                               const std::string first = spare + "/first-name";
                                               vexa_test::WriteText(first, "a file with two names\n");
                                               // Throwing stops the test rather than going on with
                                               // a path that was never made.
                                               if (::link(first.c_str(), path.c_str()) != 0) {
                                                   throw std::runtime_error("cannot link " + path);
                                               }
                                           }};

// Runs the first three shared unusable cases and the hard-link case. Each param's name becomes the
// test name suffix, so the names must differ.
INSTANTIATE_TEST_SUITE_P(Cases, UnusableLogFileTest,
                         testing::Values(vexa_test::UnusableLogFiles()[0], vexa_test::UnusableLogFiles()[1],
                                         vexa_test::UnusableLogFiles()[2], kHardLink),
                         [](const testing::TestParamInfo<vexa_test::UnusableLogFile> &info) {
                             return info.param.name;
                         });

// A usable file already at the path keeps its earlier content at offset 0 and gets one sink.
// Nothing is said on standard error or the console.
TEST(Logging, OwnFileIsAppendedToWithoutAWord) {
    vexa_test::TempDir dir;
    const std::string path = dir.file("own.log");
    vexa_test::WriteText(path, "an earlier line\n");
    SaidOnConsole said;
    qelt::InitLoggers("T_OWN", "own", dir.path());
    auto logger = spdlog::get("T_OWN");
    ASSERT_EQ(logger->sinks().size(), 1u);
    logger->info("a later line");
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind("an earlier line\n", 0), 0u) << text;
    EXPECT_NE(text.find("<I>: a later line\n"), std::string::npos) << text;
    EXPECT_EQ(said.Stderr(), "");
    EXPECT_EQ(said.Console().Count("not used"), 0u);
    spdlog::drop("T_OWN");
}

// Plain file lines are the 29 characters of time and level, the message and
// the end of line: 994 characters make 1,024 bytes, 256 lines the limit.
constexpr std::size_t kLineBytes = 1024;
// At 1,024 bytes a line, this many lines fill the file exactly to its size limit.
constexpr std::size_t kLinesToLimit = qelt::kLogFileMaxBytes / kLineBytes;

std::string Line(char c) { return std::string(kLineBytes - 30, c); }

// Rotation happens only when a line would take the file past the limit. Writing 256 lines leaves
// exactly the limit with no backup; the 257th moves them to rotate.1.log and starts the file
// afresh with itself.
TEST(LogRotation, NextLinePastTheLimitMovesTheFileToItsOneBackup) {
    vexa_test::TempDir dir;
    qelt::InitLoggers("T_ROTATE", "rotate", dir.path());
    auto logger = spdlog::get("T_ROTATE");
    const std::string path = dir.file("rotate.log");
    const std::string backup = dir.file("rotate.1.log");

    logger->info(Line('a'));
    ASSERT_EQ(FileSize(path), static_cast<long long>(kLineBytes));
    for (std::size_t i = 1; i < kLinesToLimit; ++i) {
        logger->info(Line('a'));
    }
    // Exactly at the limit: not yet.
    EXPECT_EQ(FileSize(path), static_cast<long long>(qelt::kLogFileMaxBytes));
    EXPECT_EQ(FileSize(backup), -1);

    logger->info(Line('b'));
    EXPECT_EQ(FileSize(backup), static_cast<long long>(qelt::kLogFileMaxBytes));
    // The "<I>: " prefix in the search text counts whole lines only.
    EXPECT_EQ(Count(ReadFile(backup), "<I>: " + Line('a') + "\n"), kLinesToLimit);
    EXPECT_EQ(FileSize(path), static_cast<long long>(kLineBytes));
    EXPECT_EQ(Count(ReadFile(path), Line('b')), 1u);

    // The next rotation replaces the backup: there is one.
    for (std::size_t i = 1; i < kLinesToLimit; ++i) {
        // The file already holds one 'b' line, so 255 'c' lines bring it back to the limit, and
        // the 'd' line triggers the second rotation.
        logger->info(Line('c'));
    }
    logger->info(Line('d'));
    const std::string second = ReadFile(backup);
    EXPECT_EQ(Count(second, Line('b')), 1u);
    EXPECT_EQ(Count(second, Line('c')), kLinesToLimit - 1);
    EXPECT_EQ(Count(second, Line('a')), 0u);
    EXPECT_EQ(Count(ReadFile(path), Line('d')), 1u);
    // The old backup is overwritten, not shifted along, so no second backup name appears.
    EXPECT_EQ(FileSize(dir.file("rotate.2.log")), -1);
    spdlog::drop("T_ROTATE");
}

// Opening neither truncates nor rotates a 300,000-byte file over the limit. The first write then
// moves the whole file to the backup.
TEST(LogRotation, FileOverTheLimitIsKeptAtOpenAndRotatedByTheNextLine) {
    vexa_test::TempDir dir;
    const std::string earlier(300000, 'x');
    vexa_test::WriteText(dir.file("big.log"), earlier);
    qelt::InitLoggers("T_BIG", "big", dir.path());
    EXPECT_EQ(ReadFile(dir.file("big.log")), earlier);
    EXPECT_EQ(FileSize(dir.file("big.1.log")), -1);

    spdlog::get("T_BIG")->info(Line('n'));
    EXPECT_EQ(ReadFile(dir.file("big.1.log")), earlier);
    EXPECT_EQ(FileSize(dir.file("big.log")), static_cast<long long>(kLineBytes));
    spdlog::drop("T_BIG");
}

// An empty file takes any line whole: 300,000 characters plus 30 make 300,030 bytes. Only the next
// line, finding the file non-empty, rotates it.
TEST(LogRotation, EmptyFileTakesALineLongerThanTheLimit) {
    vexa_test::TempDir dir;
    qelt::InitLoggers("T_LONG", "long", dir.path());
    auto logger = spdlog::get("T_LONG");
    logger->info(std::string(300000, 'l'));
    EXPECT_EQ(FileSize(dir.file("long.log")), 300030);
    EXPECT_EQ(FileSize(dir.file("long.1.log")), -1);
    logger->info(Line('s'));
    EXPECT_EQ(FileSize(dir.file("long.1.log")), 300030);
    EXPECT_EQ(FileSize(dir.file("long.log")), static_cast<long long>(kLineBytes));
    spdlog::drop("T_LONG");
}

// A backup name that cannot be taken (here a folder that is not empty):
// the file is emptied instead, the line kept, and that is said once.
TEST(LogRotation, BackupThatCannotBeTakenEmptiesTheFileInstead) {
    vexa_test::TempDir dir;
    // A non-empty directory at the backup name makes the rename fail.
    ASSERT_EQ(::mkdir(dir.file("stuck.1.log").c_str(), 0755), 0);
    vexa_test::WriteText(dir.file("stuck.1.log") + "/kept", "kept\n");
    SaidOnConsole said;
    qelt::InitLoggers("T_STUCK", "stuck", dir.path());
    auto logger = spdlog::get("T_STUCK");
    // Two rounds show the fallback of emptying the file repeats on each rotation while its message
    // is said only once.
    for (int round = 0; round < 2; ++round) {
        // Fills the file to exactly the limit, so the following 'b' line is the one that triggers
        // rotation.
        while (FileSize(dir.file("stuck.log")) < static_cast<long long>(qelt::kLogFileMaxBytes)) {
            logger->info(Line('a'));
        }
        logger->info(Line('b'));
        EXPECT_EQ(FileSize(dir.file("stuck.log")), static_cast<long long>(kLineBytes)) << round;
        EXPECT_EQ(Count(ReadFile(dir.file("stuck.log")), Line('b')), 1u) << round;
    }
    // The fallback leaves the directory in the backup's place and its content untouched.
    EXPECT_EQ(ReadFile(dir.file("stuck.1.log") + "/kept"), "kept\n");
    const std::string expected = "log file " + dir.file("stuck.log") + ": cannot rename it to " +
                                 dir.file("stuck.1.log");
    EXPECT_EQ(Count(said.Stderr(), expected), 1u) << said.Stderr();
    EXPECT_EQ(said.Console().Count(expected), 1u) << said.Console().Text();
    spdlog::drop("T_STUCK");
}

// A file that cannot be opened again after a rotation (its folder moved away
// and a plain file put in its place) ends the file logging, said once.
TEST(LogRotation, FileThatCannotBeOpenedAgainEndsTheFileLogging) {
    vexa_test::TempDir dir;
    const std::string folder = dir.file("logs");
    SaidOnConsole said;
    qelt::InitLoggers("T_GONE", "gone", folder);  // the folder is made, as before
    auto logger = spdlog::get("T_GONE");
    // These lines fill the file exactly to the limit, so the first 'b' line below triggers a
    // rotation.
    for (std::size_t i = 0; i < kLinesToLimit; ++i) {
        logger->info(Line('a'));
    }
    // The open file moves with its folder. The reopen after rotation then meets a plain file where
    // the folder was, and fails with "Not a directory".
    ASSERT_EQ(std::rename(folder.c_str(), dir.file("moved").c_str()), 0);
    vexa_test::WriteText(folder, "in the folder's place\n");

    for (int i = 0; i < 3; ++i) {
        logger->info(Line('b'));
    }
    // The moved file still holds exactly the limit, so none of the three 'b' lines reached it.
    EXPECT_EQ(FileSize(dir.file("moved/gone.log")), static_cast<long long>(qelt::kLogFileMaxBytes));
    EXPECT_EQ(ReadFile(folder), "in the folder's place\n");
    // Three lines were logged after the failure, yet the message is said once on each output.
    const std::string expected = "log file " + folder + "/gone.log not used any more (Not a directory)";
    EXPECT_EQ(Count(said.Stderr(), expected), 1u) << said.Stderr();
    EXPECT_EQ(said.Console().Count(expected), 1u) << said.Console().Text();
    spdlog::drop("T_GONE");
}

}  // namespace

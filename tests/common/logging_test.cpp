#include "qelt/common/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vexa_test/test_env.h"

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
    qelt::LogSetLevel("T_ONCE", "debug");
}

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
    qelt::CustomFormatter formatter(true);
    spdlog::details::log_msg msg(spdlog::source_loc{"/a/b/c.cpp", 7, "f"}, "n", spdlog::level::info, "hello");
    spdlog::memory_buf_t buf;
    formatter.format(msg, buf);
    const std::string line(buf.data(), buf.size());
    EXPECT_NE(line.find("<I>: hello [c.cpp:7]\n"), std::string::npos) << line;
    auto copy = formatter.clone();
    spdlog::memory_buf_t buf2;
    copy->format(msg, buf2);
    EXPECT_EQ(std::string(buf2.data(), buf2.size()).substr(23), line.substr(23));
}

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
    const std::pair<const char *, spdlog::level::level_enum> cases[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warning", spdlog::level::warn}, {"warn", spdlog::level::warn},  {"error", spdlog::level::err},
        {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
        {"INFO", spdlog::level::off},    {"infoo", spdlog::level::off},
    };
    for (const auto &[name, level] : cases) {
        qelt::LogSetLevel("T_LEVEL", name);
        EXPECT_EQ(logger->level(), level) << name;
        EXPECT_EQ(logger->flush_level(), level) << name;
        EXPECT_EQ(console->level(), level) << name;
    }
    qelt::LogSetLevel("NEVER_CREATED", "info");
    EXPECT_EQ(console->level(), spdlog::level::info);
    qelt::LogSetLevel("T_LEVEL", "debug");
}

}  // namespace

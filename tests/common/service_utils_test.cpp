/*
 * Tests the daemon's helpers: joining values into text, splitting bracketed number lists, turning
 * millisecond Unix times into UTC timestamp text, running shell commands, and archiving a
 * directory with tar. Archive contents are checked through a sorted "tar -tf" listing. Names full
 * of shell and option characters must reach tar as plain names, and failures must throw with tar's
 * or the system's reason. The last test puts a symbolic link named tar, pointing at the
 * OPEN_DESCRIPTORS program, first on PATH. Both TarFile and RunSubprocessCall then run it, and its
 * listing shows which descriptors they passed on.
 */
#include "qelt/common/service_utils.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "vexa_test/file_size_limit.h"
#include "vexa_test/test_env.h"

using namespace qelt::vexa;

TEST(JoinStr, NumbersTextsAndFloats) {
    EXPECT_EQ(joinStr(std::vector<uint64_t>{7}, ","), "7");
    EXPECT_EQ(joinStr(std::vector<uint32_t>{}, ","), "");
    EXPECT_EQ(joinStr(std::vector<uint32_t>{1, 2, 3}, ", "), "1, 2, 3");
    // Floats come out in shortest form, so 0.0000001f prints as "1e-07".
    EXPECT_EQ(joinStr(std::vector<float>{0.5f, 0.0000001f}, ","), "0.5,1e-07");
    EXPECT_EQ(joinStr(std::vector<std::string>{"a", "b"}, ", "), "a, b");
    // The largest uint64_t prints unsigned.
    EXPECT_EQ(joinStr(std::vector<uint64_t>{18446744073709551615ull, 0}, "|"), "18446744073709551615|0");
    // The separator ends at its first NUL.
    EXPECT_EQ(joinStr(std::vector<int>{1, 2}, std::string("-\0x", 3)), "1-2");
}

// Brackets and whitespace are dropped and each field gives its leading number, or 0 when empty or
// non-numeric. Both "[]" and "" still yield a single 0, and "-1" wraps to 18446744073709551615.
TEST(SplitStringToNum, Cases) {
    struct Case {
        const char *text;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        {"[1, 2,3]", {1, 2, 3}},
        {"[]", {0}},
        {"", {0}},
        {"[[5]]", {5}},
        {"1,,2", {1, 0, 2}},
        {"[4x]", {4}},
        {",7,", {0, 7, 0}},
        {"[ \t12\r\n , x ]", {12, 0}},
        {"[-1]", {18446744073709551615ull}},
        {"[18446744073709551615]", {18446744073709551615ull}},
    };
    for (const auto &c : cases) {
        // Starting from {99, 98} shows the output is replaced, not appended to.
        std::vector<uint64_t> out = {99, 98};
        SplitStringToNum(c.text, ",", out);
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

// Input is milliseconds as text. Leading spaces and '+' are accepted and trailing junk is ignored.
// Output has six fraction digits and a +00:00 offset.
TEST(ConvertUnixTimestampToPsqlFormat, ValidTimes) {
    struct Case {
        const char *ms;
        const char *expected;
    };
    const Case cases[] = {
        {"0", "1970-01-01 00:00:00.000000+00:00"},
        {"1500", "1970-01-01 00:00:01.500000+00:00"},
        {"  +1700000000123xyz", "2023-11-14 22:13:20.123000+00:00"},
        // Before the epoch: floor division keeps the fraction positive.
        {"-1", "1969-12-31 23:59:59.999000+00:00"},
        {"-1500", "1969-12-31 23:59:58.500000+00:00"},
        {"-1000", "1969-12-31 23:59:59.000000+00:00"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ConvertUnixTimestampToPsqlFormat(c.ms), c.expected) << c.ms;
    }
}

// Empty, non-numeric, sign-only and out-of-range text each return "" and write exactly one line
// starting "convert failed: ".
TEST(ConvertUnixTimestampToPsqlFormat, BadTextGivesEmptyAndOneErrorLine) {
    for (const char *bad : {"", "abc", "-", "99999999999999999999999"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ConvertUnixTimestampToPsqlFormat(bad), "") << bad;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("convert failed: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(GetCurrentTimeStamp, LocalTimeText) {
    // Local date and time to the second, with no fraction and no offset.
    EXPECT_TRUE(std::regex_match(GetCurrentTimeStamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// A non-zero exit status throws runtime_error whose text ends with the command as given.
TEST(RunSubprocessCall, ThrowsWithCommandOnFailure) {
    EXPECT_NO_THROW(RunSubprocessCall("true"));
    try {
        RunSubprocessCall("exit 3");
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Run subprocess commands failed: exit 3");
    }
}

namespace {
std::string Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ListArchive(const std::string &archive) {
    const std::string listing = archive + ".list";
    // sorting makes the listing independent of tar's member order. The paths are wrapped in single
    // quotes, so test paths here contain none.
    const std::string cmd = "tar -tf '" + archive + "' | sort > '" + listing + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return Contents(listing);
}
}  // namespace

// Only the last path component is stored, so members start with "export/" rather than the full
// temporary path.
TEST(TarFile, ArchivesLastComponentUnderParent) {
    vexa_test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("export").c_str(), 0755), 0);
    std::ofstream(dir.file("export/vxface.json")) << "{}";
    TarFile(dir.file("export"), dir.file("a.tar"));
    EXPECT_EQ(ListArchive(dir.file("a.tar")), "export/\nexport/vxface.json\n");
}

TEST(TarFile, ShellAndOptionCharactersStayPlainNames) {
    vexa_test::TempDir dir;
    const std::string marker = dir.file("injected");
    // Names that a shell or tar would otherwise interpret.
    const std::string name = "--checkpoint-action=exec=touch injected; $(touch injected)";
    ASSERT_EQ(mkdir(dir.file(name).c_str(), 0755), 0);
    std::ofstream(dir.file(name) + "/f") << "x";
    const std::string archive = dir.file("a b;c:d.tar");
    TarFile(dir.file(name), archive);
    EXPECT_EQ(ListArchive(archive), name + "/\n" + name + "/f\n");
    struct stat st {};
    // Both the temporary folder and the working directory are checked, as a relative touch could
    // land in either.
    EXPECT_NE(stat(marker.c_str(), &st), 0);
    EXPECT_NE(stat("injected", &st), 0);
}

TEST(TarFile, FailuresThrow) {
    vexa_test::TempDir dir;
    // What tar says is the reason.
    try {
        TarFile(dir.file("missing"), dir.file("a.tar"));
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(": tar: missing: Cannot stat: No such file or directory"),
                  std::string::npos)
            << e.what();
        // tar's own diagnostic is carried in the message, but not its closing failure-status line.
        EXPECT_EQ(std::string(e.what()).find("Exiting with failure status"), std::string::npos) << e.what();
    }
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    // A trailing separator leaves an empty member name: tar refuses it.
    try {
        TarFile(dir.file("d") + "/", dir.file("b.tar"));
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Run subprocess commands failed: tar ", 0), 0u) << e.what();
    }
    // An archive that cannot be written is named with the system's reason.
    try {
        TarFile(dir.file("d"), dir.file("no/such/dir/c.tar"));
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(dir.file("no/such/dir/c.tar") + ": cannot create: No such file or directory"),
                  std::string::npos)
            << e.what();
    }
    std::ofstream(dir.file("d/big")) << std::string(100000, 'x');
    {
        // The 20,000-byte file size limit makes writing an archive of the 100,000-byte file fail
        // with "File too large" while it lasts.
        vexa_test::FileSizeLimit full(20000);
        try {
            TarFile(dir.file("d"), dir.file("full.tar"));
            FAIL() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(dir.file("full.tar") + ": write failed: File too large"),
                      std::string::npos)
                << e.what();
        }
    }
    // Once the limit is lifted, the same archive name is written whole over the partial one.
    TarFile(dir.file("d"), dir.file("full.tar"));
    EXPECT_EQ(ListArchive(dir.file("full.tar")), "d/\nd/big\n");
}

namespace {

// PATH with `dir` in front while it lives.
class PathFirst {
public:
    // Remembers whether PATH was set at all, so the destructor can unset it rather than leave it
    // empty.
    explicit PathFirst(const std::string &dir) {
        const char *path = std::getenv("PATH");
        had = path != nullptr;
        before = had ? path : "";
        ::setenv("PATH", (dir + ":" + before).c_str(), 1);
    }
    ~PathFirst() {
        if (had) {
            ::setenv("PATH", before.c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

private:
    bool had = false;
    std::string before;
};

// open_descriptors' listing: what each descriptor refers to, by number.
std::map<int, std::string> Descriptors(const std::string &listing) {
    std::map<int, std::string> found;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        found[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    }
    return found;
}

}  // namespace

// What the daemon runs holds none of its descriptors beyond the standard
// three, not even those opened without close-on-exec (as the network
// library's sockets are): a program that outlives the daemon must not keep
// its listening socket or a client's connection open.
TEST(ProgramsRun, GetOnlyTheStandardDescriptors) {
    vexa_test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
    // Any "tar" found first on PATH is now the descriptor lister.
    ASSERT_EQ(symlink(OPEN_DESCRIPTORS, dir.file("bin/tar").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("export").c_str(), 0755), 0);
    // A listening socket bound to loopback on a port the system picks.
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    // Opened without O_CLOEXEC, so only the helpers' own closing keeps it from the child.
    const int file = ::open(dir.file("held").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    {
        PathFirst path(dir.file("bin"));
        // The stand-in "tar" writes its listing where the archive goes.
        TarFile(dir.file("export"), dir.file("a.tar"));
        // Runs through the shell with standard output sent to b.txt, so that file receives the
        // listing.
        RunSubprocessCall("tar > '" + dir.file("b.txt") + "'");
    }
    ::close(listening);
    ::close(file);
    for (const char *name : {"a.tar", "b.txt"}) {
        std::map<int, std::string> held = Descriptors(Contents(dir.file(name)));
        // Descriptor 1 is always listed, so its absence means the listing was never written.
        EXPECT_EQ(held.count(STDOUT_FILENO), 1u) << name << ": no listing";
        // Removes descriptors 0 to 2. Anything left, such as the socket or the held file, was
        // passed on.
        held.erase(held.begin(), held.upper_bound(STDERR_FILENO));
        EXPECT_EQ(held, (std::map<int, std::string>{})) << name;
    }
}

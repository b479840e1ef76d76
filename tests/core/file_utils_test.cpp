/*
 * Tests the file helpers against a real temporary directory: directory creation with explicit
 * modes, directory and existence checks, directory listing and rectangle clipping. Tests that
 * change the umask or working directory hold a ProcessStateGuard. The guard is declared after the
 * TempDir, so it is destroyed first and restores the old directory before the temporary one is
 * removed.
 */
#include "qelt/optiva/file_utils.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <fstream>

#include "vexa_test/test_env.h"

using namespace qelt::optiva;

namespace {

// Returns the permission and special bits of a path, dropping the file-type bits so results
// compare directly with octal modes such as 0755. A failed stat is reported as a test failure, and
// the zero-initialised struct then yields 0.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void Touch(const std::string &path) { std::ofstream(path) << "x"; }

// Restores the umask and working directory at scope end.
struct ProcessStateGuard {
    mode_t oldMask;
    // getcwd fails if the path does not fit in these 4096 bytes, and the constructor reports that
    // as a test failure.
    char oldCwd[4096];
    // umask returns the previous mask, so one call both installs the new mask and records the old
    // one.
    explicit ProcessStateGuard(mode_t mask) : oldMask(umask(mask)) { EXPECT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr); }
    ~ProcessStateGuard() {
        umask(oldMask);
        EXPECT_EQ(chdir(oldCwd), 0);
    }
};

}  // namespace

TEST(MakeDirectory, RelativePathGetsExactModeUnderRestrictiveUmask) {
    vexa_test::TempDir dir;
    ProcessStateGuard guard(0077);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Under umask 0077 a plain mkdir would give 0700, so expecting 0755 on both levels checks that
    // the mode is applied in spite of the umask. The doubled and trailing slashes must not create
    // extra or empty components.
    MakeDirectory("one//two/", 0755);
    ASSERT_TRUE(IsDirectory(dir.file("one/two")));
    EXPECT_EQ(ModeOf(dir.file("one")), 0755u);
    EXPECT_EQ(ModeOf(dir.file("one/two")), 0755u);
}

TEST(MakeDirectory, AbsolutePathAndExistingDirectoryKeepsItsMode) {
    vexa_test::TempDir dir;
    ProcessStateGuard guard(0022);
    const std::string existing = dir.file("keep");
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    MakeDirectory(existing + "/a/b", 0775);
    // The directory that already existed keeps 0700; only the newly created levels get 0775.
    EXPECT_EQ(ModeOf(existing), 0700u);
    EXPECT_EQ(ModeOf(existing + "/a"), 0775u);
    EXPECT_EQ(ModeOf(existing + "/a/b"), 0775u);

    // A regular file in the way: nothing below it is created, nothing throws.
    Touch(dir.file("file"));
    MakeDirectory(dir.file("file/x"), 0755);
    EXPECT_FALSE(IsDirectory(dir.file("file/x")));
}

TEST(IsDirectory, KindsOfPaths) {
    vexa_test::TempDir dir;
    Touch(dir.file("regular"));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("link").c_str()), 0);

    // Binding a Unix socket leaves a socket file at sockPath, giving a path that exists but is
    // neither a regular file nor a directory.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir.file("sock");
    // sun_path is a fixed array; the strict bound leaves room for the terminating zero already
    // present in the zero-initialised addr.
    ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
    std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);

    EXPECT_FALSE(IsDirectory(dir.file("missing")));
    EXPECT_FALSE(IsDirectory(dir.file("regular")));
    EXPECT_FALSE(IsDirectory(sockPath));
    EXPECT_TRUE(IsDirectory(dir.file("sub")));
    // A symlink to a directory counts as a directory, so the check follows links.
    EXPECT_TRUE(IsDirectory(dir.file("link")));
    struct stat st {};
    // The block-device case runs only where /dev/loop0 exists and really is a block device.
    if (stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode)) {
        EXPECT_FALSE(IsDirectory("/dev/loop0"));
    }
    close(fd);
}

TEST(IsFileExist, ReadableFilesAndDirectories) {
    vexa_test::TempDir dir;
    Touch(dir.file("f"));
    EXPECT_TRUE(IsFileExist(dir.file("f")));
    EXPECT_TRUE(IsFileExist(dir.path()));
    EXPECT_FALSE(IsFileExist(dir.file("missing")));
    EXPECT_FALSE(IsFileExist(""));
}

TEST(ListDirectory, AppendsEntriesOfOneKind) {
    vexa_test::TempDir dir;
    Touch(dir.file("a.jpg"));
    Touch(dir.file("b.png"));
    ASSERT_EQ(mkdir(dir.file("person").c_str(), 0755), 0);

    std::vector<std::pair<std::string, std::string>> files;
    ListDirectory(dir.path(), files, kDirEntryRegularFile);
    // Listing order is not fixed, so the result is sorted before comparing; each entry pairs the
    // full path with the bare name.
    std::sort(files.begin(), files.end());
    const std::vector<std::pair<std::string, std::string>> expected = {{dir.file("a.jpg"), "a.jpg"},
                                                                       {dir.file("b.png"), "b.png"}};
    EXPECT_EQ(files, expected);

    // A second listing appends to the same vector rather than replacing it: 2 + 2 = 4 entries.
    ListDirectory(dir.path(), files, kDirEntryRegularFile);
    EXPECT_EQ(files.size(), 4u);

    std::vector<std::pair<std::string, std::string>> dirs;
    ListDirectory(dir.path(), dirs, kDirEntryDirectory);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0], std::make_pair(dir.file("person"), std::string("person")));

    // A missing directory adds nothing and does not throw.
    ListDirectory(dir.file("missing"), dirs, kDirEntryDirectory);
    EXPECT_EQ(dirs.size(), 1u);
}

TEST(SqueezeRect, ClipsToBounds) {
    const cv::Rect2f bounds(0, 0, 1000, 1000);
    struct Case {
        cv::Rect2f rect;
        cv::Rect2f expected;
    };
    const Case cases[] = {
        {{-10, -10, 50, 50}, {0, 0, 40, 40}},
        {{100, 200, 30, 40}, {100, 200, 30, 40}},
        {{990, 995, 30, 30}, {990, 995, 10, 5}},
        {{2000, 2000, 10, 10}, {0, 0, 0, 0}},
        {{1000, 10, 10, 10}, {0, 0, 0, 0}},  // touches the right edge only
        {{10, -20, 10, 20}, {0, 0, 0, 0}},   // touches the top edge only
    };
    // Each expected rectangle is the intersection with the bounds. For example, (990, 995, 30, 30)
    // keeps 1000 - 990 = 10 by 1000 - 995 = 5. A rectangle that only touches an edge has an empty
    // overlap and comes back as all zeros.
    for (const auto &c : cases) {
        EXPECT_EQ(squeezeRect(c.rect, bounds), c.expected) << c.rect;
    }
}

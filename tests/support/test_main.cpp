// Entry point of every test program. Before any test runs, the "CV" and
// "SYSTEM" loggers are created writing into a folder of this process's own,
// so that no library creates them on its default files in /tmp (the files a
// daemon on this host logs to). The folder goes when the process ends.
// A test program started by another (a death test's fresh process, which
// ends without cleaning up) writes into its parent's folder instead.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "qelt/common/logging.h"

namespace {

constexpr const char *kLogFolderVariable = "VEXA_TEST_LOG_FOLDER";

std::string logFolder;
pid_t logFolderOwner = 0;

void RemoveLogFolder() {
    // A forked child that ends through exit() must not take its parent's folder.
    if (getpid() != logFolderOwner) {
        return;
    }
    // Lets the files go first: a logger left writing there would re-create
    // the folder when it next rotates.
    spdlog::drop(qelt::kCvLogger);
    spdlog::drop(qelt::kSystemLogger);
    std::error_code ignored;
    std::filesystem::remove_all(logFolder, ignored);
}

// The parent test program's folder, or a new one of this process's own.
bool SetUpLogFolder() {
    const char *inherited = std::getenv(kLogFolderVariable);
    std::error_code ec;
    if (inherited && *inherited && std::filesystem::is_directory(inherited, ec)) {
        logFolder = inherited;
        return true;
    }
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexa-test-log.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        return false;
    }
    logFolder = pattern;
    logFolderOwner = getpid();
    return setenv(kLogFolderVariable, logFolder.c_str(), 1) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!SetUpLogFolder()) {
        std::cerr << "cannot create the tests' log folder" << std::endl;
        return EXIT_FAILURE;
    }
    qelt::InitLoggers(qelt::kCvLogger, "cv_log_rotate", logFolder);
    qelt::InitLoggers(qelt::kSystemLogger, "sys_log_rotate", logFolder);
    // Registered once spdlog's registry exists, so that it runs before the
    // registry is destroyed.
    if (logFolderOwner != 0) {
        std::atexit(RemoveLogFolder);
    }
    return RUN_ALL_TESTS();
}

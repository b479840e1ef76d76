// Shared test fixtures: temporary directories and the throwaway PostgreSQL
// cluster started by scripts/with-test-postgres.sh.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vexa_test {

// How long a test waits for what correct code does at once: far more than a
// loaded machine needs, so that only a fault reaches it.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Built with AddressSanitizer: its allocator ignores glibc's malloc settings
// and it reserves more address space than any RLIMIT_AS a test would set.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct PgCluster {
    std::string host;
    std::string port;
    std::string admin;     // administrative role, trusted without password
    std::string dataDir;   // data directory of the cluster (for restart tests)
    std::string binDir;    // PostgreSQL binaries
    std::string socketDir;
};

// The cluster from the environment, or nothing when tests run without one.
bool PgClusterAvailable(PgCluster *out);

// A name unique to this process and call, usable as a role or database name.
std::string UniqueName(const std::string &prefix);

// Restarts the cluster (as the OS user that owns it). Returns false on failure.
bool RestartPgCluster(const PgCluster &cluster);

// Runs a command line through the shell with the cluster's data-dir owner; for tests only.
int RunAsClusterOwner(const PgCluster &cluster, const std::string &command);

}  // namespace vexa_test

// Skips the test when no cluster is configured, unless VEXA_REQUIRE_PG=1, in
// which case it fails (CI always runs with a cluster).
#define VEXA_REQUIRE_PG_CLUSTER(cluster)                                                  \
    do {                                                                                  \
        if (!::vexa_test::PgClusterAvailable(&(cluster))) {                               \
            const char *req_ = std::getenv("VEXA_REQUIRE_PG");                           \
            if (req_ && std::string(req_) == "1") {                                       \
                FAIL() << "VEXA_TEST_PGPORT is not set but a PostgreSQL cluster is required"; \
            }                                                                             \
            GTEST_SKIP() << "no PostgreSQL test cluster (run under scripts/with-test-postgres.sh)"; \
        }                                                                                 \
    } while (0)

/*
 * Gives tests a scratch folder that lasts as long as its TempDir object, the throwaway PostgreSQL
 * cluster's settings read from VEXA_TEST_PG* variables, names that do not collide between runs,
 * and a restart of that cluster through pg_ctl.
 */
#include "vexa_test/test_env.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace vexa_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing six X's in place, so pattern becomes the created folder's
    // path; an empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexa-test.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

static std::string Env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool PgClusterAvailable(PgCluster *out) {
    PgCluster c;
    c.host = Env("VEXA_TEST_PGHOST");
    c.port = Env("VEXA_TEST_PGPORT");
    c.admin = Env("VEXA_TEST_PGADMIN");
    c.dataDir = Env("VEXA_TEST_PGDATA");
    c.binDir = Env("VEXA_TEST_PGBIN");
    c.socketDir = Env("VEXA_TEST_PGSOCKDIR");
    // Without host or port the cluster counts as absent and out is left untouched.
    if (c.host.empty() || c.port.empty()) {
        return false;
    }
    if (c.admin.empty()) {
        c.admin = "postgres";
    }
    if (out) {
        *out = c;
    }
    return true;
}

std::string UniqueName(const std::string &prefix) {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter keeps names apart within one process and the pid keeps them apart between
    // processes; the clock part is cut to at most five digits.
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(static_cast<unsigned long long>(now) % 100000);
}

int RunAsClusterOwner(const PgCluster &cluster, const std::string &command) {
    std::string line = command;
    // As root, the command is run as the postgres user through runuser; the result is
    // std::system's status.
    if (geteuid() == 0) {
        line = "runuser -u postgres -- " + command;
    }
    return std::system(line.c_str());
}

bool RestartPgCluster(const PgCluster &cluster) {
    if (cluster.dataDir.empty() || cluster.binDir.empty()) {
        return false;
    }
    // -w makes pg_ctl wait up to 60 seconds for the restart; success is status 0.
    const std::string cmd = cluster.binDir + "/pg_ctl -D " + cluster.dataDir + " -w -t 60 -m fast restart >/dev/null 2>&1";
    return RunAsClusterOwner(cluster, cmd) == 0;
}

}  // namespace vexa_test

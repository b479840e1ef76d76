// A PostgreSQL server of one test's own, in a temporary directory: the test
// may freeze it or change how it admits logins without disturbing the suites
// that share the throwaway cluster. It is thawed and stopped when the object
// goes, whatever the test did.
#pragma once

#include "vexa_test/test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace psql_test {

class PrivatePgServer {
public:
    // `shared` gives the binaries and how to run them; `hbaFirst` are
    // pg_hba.conf lines placed before the ones trusting every local login;
    // `settings` are further "-c name=value" options of the server.
    PrivatePgServer(const vexa_test::PgCluster &shared, const std::string &hbaFirst = "",
                    const std::string &settings = "")
        : owner(shared) {
        dataDir = dir.path() + "/data";
        if (geteuid() == 0 && std::system(("chown postgres " + dir.path()).c_str()) != 0) {
            return;
        }
        if (Owner("chmod 755 " + dir.path()) != 0 ||
            Owner(owner.binDir + "/initdb -N -D " + dataDir +
                  " -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 >/dev/null 2>&1") != 0) {
            return;
        }
        std::ofstream(dataDir + "/pg_hba.conf")
            << hbaFirst << "local all all trust\nhost all all 127.0.0.1/32 trust\n";
        for (int attempt = 0; attempt < 5 && !running; ++attempt) {
            port = std::to_string(FreePort());
            running = Owner(owner.binDir + "/pg_ctl -D " + dataDir + " -l " + dir.path() +
                            "/server.log -w -t 60 -o '-c listen_addresses=127.0.0.1 -c port=" + port +
                            " -c unix_socket_directories=" + dir.path() + " -c fsync=off " + settings +
                            "' start >/dev/null 2>&1") ==
                      0;
        }
    }

    ~PrivatePgServer() {
        Thaw();
        if (running) {
            Owner(owner.binDir + "/pg_ctl -D " + dataDir + " -m immediate -w -t 60 stop >/dev/null 2>&1");
        }
    }

    PrivatePgServer(const PrivatePgServer &) = delete;
    PrivatePgServer &operator=(const PrivatePgServer &) = delete;

    bool Running() const { return running; }

    vexa_test::PgCluster Cluster() const {
        vexa_test::PgCluster c = owner;
        c.host = "127.0.0.1";
        c.port = port;
        c.dataDir = dataDir;
        c.socketDir = dir.path();
        return c;
    }

    // Stops the postmaster (no new backends) and then every backend, as a
    // hung machine would: sockets stay open and the kernel still takes data.
    bool Freeze() {
        const pid_t postmaster = PostmasterPid();
        if (postmaster <= 0 || kill(postmaster, SIGSTOP) != 0) {
            return false;
        }
        frozen.push_back(postmaster);
        std::ifstream children("/proc/" + std::to_string(postmaster) + "/task/" + std::to_string(postmaster) +
                               "/children");
        pid_t child = 0;
        while (children >> child) {
            if (kill(child, SIGSTOP) == 0) {
                frozen.push_back(child);
            }
        }
        return true;
    }

    void Thaw() {
        for (const pid_t pid : frozen) {
            kill(pid, SIGCONT);
        }
        frozen.clear();
    }

private:
    int Owner(const std::string &command) { return vexa_test::RunAsClusterOwner(owner, command); }

    pid_t PostmasterPid() const {
        std::ifstream pidFile(dataDir + "/postmaster.pid");
        pid_t pid = 0;
        pidFile >> pid;
        return pid;
    }

    static int FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        close(fd);
        return port;
    }

    vexa_test::PgCluster owner;
    vexa_test::TempDir dir;
    std::string dataDir;
    std::string port;
    bool running = false;
    std::vector<pid_t> frozen;
};

// A port bound to nobody who listens: connections to it are refused, and no
// one else can take it while the test holds it.
class ClosedPort {
public:
    ClosedPort() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port = std::to_string(ntohs(addr.sin_port));
        }
    }
    ~ClosedPort() { close(fd); }
    int fd;
    std::string port;
};

}  // namespace psql_test

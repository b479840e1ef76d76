// vexad for the tests: the daemon's own start-up, with the data-root parents
// and the log directory under VEXAD_TEST_ROOT and a keep-alive period of
// VEXAD_TEST_KEEPALIVE_MS, so that no test touches /srv, /data or /tmp.
#include <cstdlib>
#include <iostream>
#include <string>

#include "qelt/common/logging.h"
#include "qelt/vexad/daemon.h"

int main(int argc, char **argv) {
    const char *root = std::getenv("VEXAD_TEST_ROOT");
    if (root == nullptr || *root == '\0') {
        std::cerr << "VEXAD_TEST_ROOT is not set" << std::endl;
        return 2;
    }
    qelt::vexa::DaemonEnvironment environment;
    environment.serviceDataParent = std::string(root) + "/srv/";
    environment.alternativeDataParent = std::string(root) + "/data/";
    environment.logDirectory = std::string(root) + "/log/";
    // Made here in the test's folder, so that the recognizer, which makes it
    // in /tmp when missing, finds it present.
    qelt::InitLoggers(qelt::kSystemLogger, "sys_log_rotate", environment.logDirectory);
    const char *keepAlive = std::getenv("VEXAD_TEST_KEEPALIVE_MS");
    environment.keepAliveInterval = std::chrono::milliseconds(keepAlive ? std::atoi(keepAlive) : 200);
    return qelt::vexa::RunDaemon(argc, argv, environment);
}

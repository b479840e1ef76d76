/*
 * Entry point: runs the daemon with the fixed environment and returns its status.
 */
#include "qelt/common/service_utils.h"
#include "qelt/vexad/daemon.h"

int main(int argc, char **argv) {
    qelt::vexa::KeepLargeBlocksOffTheHeap();
    return qelt::vexa::RunDaemon(argc, argv, qelt::vexa::DaemonEnvironment{});
}

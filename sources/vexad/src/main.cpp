#include "qelt/vexad/daemon.h"

int main(int argc, char **argv) { return qelt::vexa::RunDaemon(argc, argv, qelt::vexa::DaemonEnvironment{}); }

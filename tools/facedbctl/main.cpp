/*
 * Runs the face database tool, with its CV log placed under /tmp/.
 */
#include "facedbctl.h"

int main(int argc, char **argv) { return RunFacedbctl(argc, argv, "/tmp/"); }

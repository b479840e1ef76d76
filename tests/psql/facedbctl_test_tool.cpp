// facedbctl for the tests: the tool's own run, with its "CV" log file in
// VEXA_TEST_LOG_DIR, so that no test writes the log a daemon keeps in /tmp.
#include <cstdlib>
#include <iostream>

#include "facedbctl.h"

int main(int argc, char **argv) {
    const char *logDirectory = std::getenv("VEXA_TEST_LOG_DIR");
    if (logDirectory == nullptr || *logDirectory == '\0') {
        std::cerr << "VEXA_TEST_LOG_DIR is not set" << std::endl;
        return 2;
    }
    return RunFacedbctl(argc, argv, logDirectory);
}

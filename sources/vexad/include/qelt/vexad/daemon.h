// The daemon's start-up, from the command line to the final wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "qelt/vexad/daemon_options.h"

namespace qelt::vexa {

// What the start-up takes from its surroundings rather than its command
// line: the parents of the two candidate data roots, the log directory and
// the keep-alive period. The program passes the fixed ones below.
struct DaemonEnvironment {
    std::string serviceDataParent = kServiceDataParent;
    std::string alternativeDataParent = kAlternativeDataParent;
    std::string logDirectory = kLogDirectory;
    std::chrono::milliseconds keepAliveInterval{std::chrono::seconds(30)};
};

// Largest request body the HTTP server takes: a save of a thousand faces
// with their person embeddings is well past the network layer's 8 MiB.
inline constexpr std::size_t kHttpBodyLimit = 64 * 1024 * 1024;

// Replaces dbDir and modelDir by the first existing data root, the one under
// the service parent first. False (and the options untouched) when neither exists.
bool ChooseDataRoot(const DaemonEnvironment &environment, DaemonOptions &options);

// Runs the daemon; returns only when start-up ends it: the parser's status
// for help or a command-line error, -10 when detaching fails, 1 when a
// service cannot start.
int RunDaemon(int argc, const char *const *argv, const DaemonEnvironment &environment);

}  // namespace qelt::vexa

// The daemon's whole configuration: its command line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace qelt::vexa {

inline constexpr const char *kProjectDirName = "vexahub";
inline constexpr const char *kServiceDataParent = "/srv/";
inline constexpr const char *kAlternativeDataParent = "/data/";
inline constexpr const char *kLogDirectory = "/tmp/";

// "/srv/vexahub/" and the like: the parent, the project directory, a closing "/".
inline std::string DataRootUnder(const std::string &parent) { return parent + kProjectDirName + "/"; }

struct DaemonOptions {
    std::string httpIp = "127.0.0.1";
    uint32_t port = 7086;
    std::string dbDir = DataRootUnder(kServiceDataParent) + "db/";
    std::string modelDir = DataRootUnder(kServiceDataParent) + "model/";
    std::string psqlUser = "marlo-bastio-ai";
    std::string psqlDb = "keen_sight_face";
    std::string psqlIp = "127.0.0.1";
    std::string psqlPort = "5433";
    std::string wsPort = "7080";
    std::string wsIp = "127.0.0.1";
    std::string endpoint = kProjectDirName;
    std::string logLevel = "info";
    std::string faceDataApiHost = "127.0.0.1:9780";
    std::string faceDataWsHost = "127.0.0.1:9780";
    bool daemon = false;
    bool debug = false;
};

// Fills options from the arguments (argv[0] is the program). Empty when the
// daemon goes on; otherwise the status to end with, after the usage text
// (help, on out) or the parser's error (on err) was printed.
std::optional<int> ParseDaemonOptions(int argc, const char *const *argv, DaemonOptions &options, std::ostream &out,
                                      std::ostream &err);

// Convenience for tests: the arguments without the program name.
std::optional<int> ParseDaemonOptions(const std::vector<std::string> &args, DaemonOptions &options,
                                      std::ostream &out, std::ostream &err);

// The level names the command line accepts.
bool IsAcceptedLogLevel(const std::string &level);

}  // namespace qelt::vexa

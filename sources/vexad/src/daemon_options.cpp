/*
 * Turns the daemon's command line into DaemonOptions with CLI11. Register binds each option to a
 * field of the caller's options, so a parse overwrites only the fields that were given and leaves
 * the defaults elsewhere. A ParseError, including the help request, becomes an exit status once
 * the library has printed its text. The vector overload adds a program name so tests can pass
 * plain argument lists. Log levels are not checked while parsing; start-up checks them later with
 * IsAcceptedLogLevel.
 */
#include "qelt/vexad/daemon_options.h"

#include <CLI/CLI.hpp>

#include <array>
#include <limits>
#include <ostream>

namespace qelt::vexa {

namespace {

// The port is a 16-bit TCP port; 0 asks for a free one.
constexpr uint32_t kMaxPort = std::numeric_limits<uint16_t>::max();

void Register(CLI::App &app, DaemonOptions &o) {
    // A fresh default-constructed copy supplies the help's default texts, so they stay correct
    // even when o already holds other values.
    const DaemonOptions defaults;
    app.add_option("-p,--port", o.port, "Assign the port the server listens to, default=" + std::to_string(defaults.port))
        ->check(CLI::Range(uint32_t{0}, kMaxPort));
    app.add_option("-d,--dbDir", o.dbDir, "Assign the enroll-db root dir, default=" + defaults.dbDir);
    app.add_option("-m,--modelDir", o.modelDir, "Assign the model dir, default=" + defaults.modelDir);
    app.add_option("-u,--user", o.psqlUser, "Set psql username, default=" + defaults.psqlUser);
    app.add_option("--psql", o.psqlDb, "Set psql db name connect to, default=" + defaults.psqlDb);
    app.add_option("--pIp", o.psqlIp, "Set psql server ip connect to, default=" + defaults.psqlIp);
    app.add_option("--pport", o.psqlPort, "Set psql port connect to, default=" + defaults.psqlPort);
    // There is no check here: an unknown level passes the parser and start-up replaces it with
    // info.
    app.add_option("-g", o.logLevel, "Set log level, default=" + defaults.logLevel);
    app.add_flag("--daemon", o.daemon, "Daemonize");
    app.add_flag("--debug", o.debug, "Set debug mode to logger");
    // Flags bound to a text: the value comes only joined with "=" (given
    // bare, the parser stores its flag text "true").
    app.add_flag("--wsPort", o.wsPort, "Set websocket port");
    app.add_flag("--wsIp", o.wsIp, "Set websocket ip");
    app.add_flag("--httpIp", o.httpIp, "Set http server ip");
    app.add_flag("--endpoint", o.endpoint, "Set endpoint string");
    app.add_option("--faceDataApiHost", o.faceDataApiHost, "Face data API host, default=127.0.0.1:9780");
    app.add_option("--faceDataWsHost", o.faceDataWsHost, "Face data WebSocket host, default=127.0.0.1:9780");
}

}  // namespace

std::optional<int> ParseDaemonOptions(int argc, const char *const *argv, DaemonOptions &options, std::ostream &out,
                                      std::ostream &err) {
    CLI::App app{"Vx Face Console Server", ""};
    Register(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help on out or the error on err and returns CLI11's exit code for
        // that error, which is 0 for help.
        return app.exit(e, out, err);
    }
    return std::nullopt;
}

std::optional<int> ParseDaemonOptions(const std::vector<std::string> &args, DaemonOptions &options,
                                      std::ostream &out, std::ostream &err) {
    // The vector keeps pointers into args, which outlives the call; "vexad" only fills argv[0],
    // which the parser skips.
    std::vector<const char *> argv{"vexad"};
    for (const auto &a : args) {
        argv.push_back(a.c_str());
    }
    return ParseDaemonOptions(static_cast<int>(argv.size()), argv.data(), options, out, err);
}

bool IsAcceptedLogLevel(const std::string &level) {
    // Matching is exact and case-sensitive, so "INFO" or "warning" is rejected.
    static const std::array<const char *, 5> kLevels{"debug", "info", "warn", "error", "critical"};
    for (const char *name : kLevels) {
        if (level == name) {
            return true;
        }
    }
    return false;
}

}  // namespace qelt::vexa

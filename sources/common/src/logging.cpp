/*
 * Sets up the spdlog loggers: a colour console logger registered under kConsoleLogger, and one
 * named logger writing to a rotating file, both formatted by CustomFormatter. InitLoggers creates
 * each logger only when its name is not yet registered, so repeated calls are harmless.
 * LogSetLevel then changes whichever of the two exists.
 */
#include "qelt/common/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include "qelt/common/log_file_sink.h"

namespace qelt {

namespace {
constexpr const char *kPlainPattern = "%Y-%m-%d %H:%M:%S.%e %^<%L>: %v%$";
constexpr const char *kDetailedPattern = "%Y-%m-%d %H:%M:%S.%e %^<%L>: %v%$ [%s:%#]";
}  // namespace

CustomFormatter::CustomFormatter(bool detailed)
    : detailed(detailed),
      plainFormatter(std::make_unique<spdlog::pattern_formatter>(kPlainPattern, spdlog::pattern_time_type::local, "\n")),
      detailedFormatter(
          std::make_unique<spdlog::pattern_formatter>(kDetailedPattern, spdlog::pattern_time_type::local, "\n")) {}

void CustomFormatter::format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) {
    // Messages above warn, which are error and critical, always get the source file and line, even
    // from a formatter built as plain.
    if (detailed || msg.level > spdlog::level::warn) {
        detailedFormatter->format(msg, dest);
    } else {
        plainFormatter->format(msg, dest);
    }
}

// spdlog hands copies of a formatter to sinks through clone, so the copy must carry the same
// detailed flag.
std::unique_ptr<spdlog::formatter> CustomFormatter::clone() const { return std::make_unique<CustomFormatter>(detailed); }

void InitLoggers(const std::string &name, const std::string &fileBaseName, const std::string &directory) {
    if (!spdlog::get(kConsoleLogger)) {
        auto console = spdlog::stdout_color_mt(kConsoleLogger, spdlog::color_mode::automatic);
        console->set_formatter(std::make_unique<CustomFormatter>(true));
        console->set_level(spdlog::level::debug);
        // Flushing from debug up means every message that passes the level is flushed at once.
        console->flush_on(spdlog::level::debug);
    }
    if (spdlog::get(name)) {
        return;
    }
    // With an empty directory and base name daemon, the path becomes /tmp/daemon.log.
    const std::string dir = directory.empty() ? std::string("/tmp") : directory;
    const std::string path = dir + "/" + fileBaseName + ".log";
    std::string reason;
    auto sink = OwnRotatingFileSink::Open(path, kLogFileMaxBytes, kLogFileBackups, reason);
    // Without its file the logger is registered all the same, with no sink:
    // the name is taken, so the next call neither tries the file again nor
    // says so again, and every message still reaches "CONSOLE".
    auto fileLogger = sink ? std::make_shared<spdlog::logger>(name, sink) : std::make_shared<spdlog::logger>(name);
    if (!sink) {
        ReportLogFileProblem("log file " + path + " not used (" + reason + "): logging to the console only");
    }
    // Registering applies the registry's default settings, so the formatter, level and flushing
    // are set after it in order to override them.
    spdlog::initialize_logger(fileLogger);
    fileLogger->set_formatter(std::make_unique<CustomFormatter>(false));
    fileLogger->set_level(spdlog::level::debug);
    fileLogger->flush_on(spdlog::level::debug);
}

void LogSetLevel(const std::string &loggerName, const std::string &levelName) {
    // spdlog maps a name it does not know to off, which would silence both loggers.
    const auto level = spdlog::level::from_str(levelName);
    for (const std::string &name : {std::string(kConsoleLogger), loggerName}) {
        if (auto logger = spdlog::get(name)) {
            logger->set_level(level);
            // Flushing follows the level, so every message that still passes is flushed.
            logger->flush_on(level);
        }
    }
}

}  // namespace qelt

// Shared logging set-up: every component writes each message to "CONSOLE" and
// to one file logger ("CV", or "SYSTEM" for engine code), looked up by name.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace qelt {

inline constexpr const char *kConsoleLogger = "CONSOLE";
inline constexpr const char *kCvLogger = "CV";
inline constexpr const char *kSystemLogger = "SYSTEM";
inline constexpr std::size_t kLogFileMaxBytes = 262144;
inline constexpr std::size_t kLogFileBackups = 1;

// Picks the detailed pattern (with source file and line) when asked to, or
// for anything above warning.
class CustomFormatter : public spdlog::formatter {
public:
    explicit CustomFormatter(bool detailed);
    void format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    bool detailed;
    std::unique_ptr<spdlog::pattern_formatter> plainFormatter;
    std::unique_ptr<spdlog::pattern_formatter> detailedFormatter;
};

// Creates "CONSOLE" if missing, then the rotating file logger `name` writing
// <directory or /tmp>/<fileBaseName>.log if missing. Existing loggers are kept.
// A file that cannot be opened, or is not this user's own regular file (see
// OwnRotatingFileSink), leaves `name` without a sink, said once on standard
// error and "CONSOLE"; nothing is thrown.
void InitLoggers(const std::string &name, const std::string &fileBaseName, const std::string &directory);

inline void InitCvLogger(const std::string &directory) { InitLoggers(kCvLogger, "cv_log_rotate", directory); }

// Sets level and flush level of "CONSOLE" and of `loggerName`, each when it
// exists. Unknown level names mean "off", as spdlog parses them.
void LogSetLevel(const std::string &loggerName, const std::string &levelName);

namespace logging_detail {
template <typename... Args>
inline void LogTo(const char *loggerName, spdlog::source_loc loc, spdlog::level::level_enum lvl,
                  spdlog::format_string_t<Args...> fmt, Args &&...args) {
    if (auto logger = spdlog::get(loggerName)) {
        logger->log(loc, lvl, fmt, std::forward<Args>(args)...);
    }
}
}  // namespace logging_detail

}  // namespace qelt

#define VX_LOG_TWO_(fileLogger, lvl, ...)                                                            \
    do {                                                                                             \
        const spdlog::source_loc vxLogLoc_{__FILE__, __LINE__, SPDLOG_FUNCTION};                     \
        ::qelt::logging_detail::LogTo(::qelt::kConsoleLogger, vxLogLoc_, lvl, __VA_ARGS__);          \
        ::qelt::logging_detail::LogTo(fileLogger, vxLogLoc_, lvl, __VA_ARGS__);                      \
    } while (0)

// Messages of the services and the SDK: "CONSOLE" then "CV".
#define VX_LOG_TRACE(...) VX_LOG_TWO_(::qelt::kCvLogger, spdlog::level::trace, __VA_ARGS__)
#define VX_LOG_DEBUG(...) VX_LOG_TWO_(::qelt::kCvLogger, spdlog::level::debug, __VA_ARGS__)
#define VX_LOG_INFO(...) VX_LOG_TWO_(::qelt::kCvLogger, spdlog::level::info, __VA_ARGS__)
#define VX_LOG_WARN(...) VX_LOG_TWO_(::qelt::kCvLogger, spdlog::level::warn, __VA_ARGS__)
#define VX_LOG_ERROR(...) VX_LOG_TWO_(::qelt::kCvLogger, spdlog::level::err, __VA_ARGS__)
#define VX_LOG_CRITICAL(...) VX_LOG_TWO_(::qelt::kCvLogger, spdlog::level::critical, __VA_ARGS__)

// Messages of the inference engines and the face-unlock report: "CONSOLE" then "SYSTEM".
#define VX_SYSLOG_DEBUG(...) VX_LOG_TWO_(::qelt::kSystemLogger, spdlog::level::debug, __VA_ARGS__)
#define VX_SYSLOG_INFO(...) VX_LOG_TWO_(::qelt::kSystemLogger, spdlog::level::info, __VA_ARGS__)
#define VX_SYSLOG_WARN(...) VX_LOG_TWO_(::qelt::kSystemLogger, spdlog::level::warn, __VA_ARGS__)
#define VX_SYSLOG_ERROR(...) VX_LOG_TWO_(::qelt::kSystemLogger, spdlog::level::err, __VA_ARGS__)
#define VX_SYSLOG_CRITICAL(...) VX_LOG_TWO_(::qelt::kSystemLogger, spdlog::level::critical, __VA_ARGS__)

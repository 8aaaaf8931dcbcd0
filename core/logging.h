#pragma once
// The two loggers of the process (`QuarnvaleLogger`).
//
// logger_p ("zentrail_p") is the log of the management server: every status line and every
// caught failure. logger_c ("zentrail_c") receives the engine's own log lines. Both write to one
// rotating log file through one shared file object, so their lines never interleave and a
// rotation moves the file once for both.
//
// Line layouts (each followed by a line feed; time is local "YYYY-mm-dd HH:MM:SS,mmm"):
//   DEBUG, INFO, and ERROR of logger_c:  [<time>:<LEVEL>] <text>
//   ERROR of logger_p:                   [<time>:ERROR] [<file.ext>:<function>:<line>] <text>
//   WARNING, CRITICAL:                   <LEVEL>: <text>
//
// Use LOGP_ERROR(fmt, args...) for errors on logger_p so the caller's location is recorded;
// logger_p->info(...), ->warn(...), ->debug(...), ->critical(...) and logger_c->... for the rest
// (fmt-style arguments). An ERROR of logger_p written without a location (logger_p->error(...))
// gets the plain "[<time>:ERROR] <text>" layout.
//
// Before setup_loggers() runs, both loggers exist but have no file: they drop every line, so
// unit tests may log freely. Thread-safe: any thread may log at any time.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>

extern std::shared_ptr<spdlog::logger> logger_p;
extern std::shared_ptr<spdlog::logger> logger_c;

inline constexpr const char module_name_p[] = "zentrail_p";
inline constexpr const char module_name_c[] = "zentrail_c";

// Logs an ERROR on logger_p carrying the caller's source file, function and line.
#define LOGP_ERROR(...) \
    ::logger_p->log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
                    ::spdlog::level::err, __VA_ARGS__)

// Settings of the LOGGING section of application.conf.
struct LogConf {
    std::string log_file_path = ".";                          // LOG_FILE_PATH
    spdlog::level::level_enum level = spdlog::level::info;    // LOG_LEVEL
    int backup_count = 10;                                    // BACKUP_FILE_COUNT
    bool rotate_by_time = false;                              // ROLLOVER_POLICY "time" (any case)
    std::string rollover_time = "D";                          // ROLLOVER_TIME (time rotation)
    std::int64_t rollover_size_mb = 3;                        // ROLLOVER_SIZE (size rotation)
};

// Reads the LOGGING section of the given application.conf with the fallbacks of each key.
// A file that cannot be parsed, or a BACKUP_FILE_COUNT / ROLLOVER_SIZE that is not a whole
// number, prints "QuarnvaleLogger:<failure>" to standard output; values read before the failure
// stay, the rest keep their fallbacks. A missing file or section gives all fallbacks silently.
LogConf read_log_conf(const std::string& application_conf_path);

// Builds logger_p and then logger_c from ./../conf/application.conf (the section is read once
// per logger). Throws std::runtime_error with a clear text when the log file cannot be opened.
void setup_loggers();
// Same with the settings given (tests); the section is not read.
void setup_loggers(const LogConf& conf);

// Takes every handler off the logger, flushes and closes it; afterwards it writes nothing.
void closeLogger(const std::shared_ptr<spdlog::logger>& logger);

// Number of a level as the engine understands it: DEBUG 10, INFO 20, WARNING 30, ERROR 40,
// CRITICAL 50 (trace counts as DEBUG, off as 60).
int log_level_number(spdlog::level::level_enum level);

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
// (fmt-style arguments). logger_p->error(...) does not compile, so that no ERROR line of the
// management log goes out without its location.
//
// The text of every line is written with its control characters escaped, whoever passed it:
// client ids, topics, payloads and properties reach the log inside many texts (exception
// texts and extension lines too), and a line end or a terminal escape among them must neither
// forge a line nor make the file binary. Every C0 control character except tab, and DEL and the
// C1 controls (U+0080 to U+009F), become \n, \r or \xHH (HH the code in lowercase hex); bytes
// that are not UTF-8 become \xHH as well, so the file is always UTF-8 text with one line per
// record. Backslashes stay as they are.
//
// Before setup_loggers() runs, both loggers exist but have no file: they drop every line, so
// unit tests may log freely. Thread-safe: any thread may log at any time.
//
// The log thread (start_log_thread). A line whose text is costly to make (one that carries a
// message payload), or one that every message brings, is handed over with log_later(): the caller
// checks the level and takes the time stamp, and the text is made, laid out and written on the log
// thread. Lines are written in the order of their calls, whichever way they came: a finished line
// (logger_p->info(...) and the rest) is written by its caller at once when no line waits, and
// otherwise waits its turn behind the others. The log thread is woken by the first line that finds
// it waiting, lets the deferred lines gather for a moment (LogQueueLimits::gather; a finished line
// handed in ends it) and writes what waits in one write, batch after batch: a steady stream of
// deferred lines costs a write per gathering, not one per line. The waiting lines are bounded
// (LogQueueLimits: lines, and bytes of their texts). When the bound is reached, the caller writes
// the oldest waiting line itself before its own goes in (or waits while another thread writes one):
// no line is dropped, and a caller is held for about the time of one line, never for the queue.
// Without the thread (before start_log_thread(), after stop_log_thread()) log_later() makes and
// writes its line on the caller. closeLogger() first writes every line waiting.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// logger_p's type: an spdlog logger whose error() is withdrawn in favour of LOGP_ERROR.
class ManagementLogger : public spdlog::logger {
public:
    using spdlog::logger::logger;
    // Deleted: an ERROR of logger_p carries [file:function:line]; write LOGP_ERROR(...).
    template <typename... Args>
    void error(Args&&...) = delete;
};

extern std::shared_ptr<ManagementLogger> logger_p;
extern std::shared_ptr<spdlog::logger> logger_c;

inline constexpr const char module_name_p[] = "zentrail_p";
inline constexpr const char module_name_c[] = "zentrail_c";

// Logs an ERROR on logger_p carrying the caller's source file, function and line.
#define LOGP_ERROR(...)                                                               \
    ::base::logger_p->log(                                                            \
        ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
        ::spdlog::level::err, __VA_ARGS__)

// Settings of the LOGGING section of application.conf.
struct LogConf {
    std::string log_file_path = ".";                        // LOG_FILE_PATH
    spdlog::level::level_enum level = spdlog::level::info;  // LOG_LEVEL
    int backup_count = 10;                                  // BACKUP_FILE_COUNT
    bool rotate_by_time = false;                            // ROLLOVER_POLICY "time" (any case)
    std::string rollover_time = "D";                        // ROLLOVER_TIME (time rotation)
    std::int64_t rollover_size_mb = 3;                      // ROLLOVER_SIZE (size rotation)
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

// Appends `text` to `out` with the escapes of a log line (see above).
void append_log_escaped(std::string& out, std::string_view text);

// Bounds of the lines waiting for the log thread, and how long it lets them gather once woken.
struct LogQueueLimits {
    std::size_t lines = 4096;
    std::size_t bytes = 16 * 1024 * 1024;  // as told by log_later's text_size, or a line's size
    std::chrono::microseconds gather{5000};
};

// Starts the log thread (once; later calls while it runs do nothing). At process exit it writes
// what waits and ends before the static objects made before the call are destroyed.
void start_log_thread(LogQueueLimits limits = {});
// Writes every waiting line and ends the thread; lines are written on their callers again.
void stop_log_thread();
// Returns when every line handed in before the call is written (the caller may write some).
void flush_log_thread();
// While held, the log thread takes no line, so that a test sees the queue fill up.
void hold_log_thread(bool held);
// Writes to log files so far, by every logger of the process (tests, benchmarks).
std::uint64_t log_file_writes();

// Logs, at `level` on `logger`, the line that `make_text` gives, made on the log thread (see
// above); `text_size` is about the size of that text, counted against the bound. Everything
// make_text uses must be its own (captured by value) and safe to use from another thread; a
// failure of make_text is reported on standard error as "QuarnvaleLogger:<failure>" and the line
// is left out.
void log_later(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level,
               std::function<std::string()> make_text, std::size_t text_size);

}  // namespace base

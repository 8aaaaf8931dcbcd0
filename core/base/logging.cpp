#include "base/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "base/clock.h"
#include "base/conf_paths.h"
#include "base/ini_reader.h"
#include "base/text.h"

namespace base {

std::shared_ptr<ManagementLogger> logger_p = std::make_shared<ManagementLogger>(module_name_p);
std::shared_ptr<spdlog::logger> logger_c = std::make_shared<spdlog::logger>(module_name_c);

namespace {

using log_time = spdlog::log_clock::time_point;
using namespace std::chrono_literals;

std::string errno_text(int err) {
    return std::strerror(err);
}

// Writes to log files so far (log_file_writes).
std::atomic<std::uint64_t> g_file_writes{0};

class LogFile;

// One laid-out line of `file` and its record time, for LogFile::write_lines.
struct LogLine {
    std::shared_ptr<LogFile> file;
    log_time time;
    std::string text;
};

// ---------------------------------------------------------------------------------------------
// The one log file both loggers write to, with its rotation. One lock serialises every write and
// rotation of this process; rotation by size also takes an advisory lock on "<path>.lock" so that
// several processes sharing the file rotate it once and never write into a moved file.
//
// The processes sharing the file keep its size and a count of its rotations in the lock file
// itself (mapped into each of them, changed with atomic operations): a line then costs the write
// alone. The advisory lock is taken only to rotate and for the look at the path, at most once a
// second of record time, so the file is rotated once whoever crosses the size first. A process
// whose count of rotations is behind reopens before it writes; a line racing another process's
// rotation may still land at the end of the file just moved away (never lost). What another
// program does to the file (moves, truncates or removes it) is seen by that look at the path, and
// at every line when the lock file cannot be mapped.
class LogFile {
public:
    explicit LogFile(const LogConf& conf)
        : path_(conf.log_file_path),
          backups_(conf.backup_count),
          by_time_(conf.rotate_by_time),
          when_(conf.rollover_time),
          max_bytes_(conf.rollover_size_mb > 0 ? conf.rollover_size_mb * 1024 * 1024 : 0) {
        open_file();
        struct stat st {};
        if (fstat(fd_, &st) == 0 && st.st_size > 0)
            base_time_ = std::chrono::system_clock::from_time_t(st.st_mtime);
        if (!by_time_ && rotates_by_size()) {
            lock_fd_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            // Without a lock file the rotation still works within this process.
            if (lock_fd_ >= 0) map_shared();
        }
    }

    ~LogFile() {
        if (shared_) ::munmap(shared_, kSharedBytes);
        if (fd_ >= 0) ::close(fd_);
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    void write(log_time when, std::string_view line) {
        std::lock_guard lock(mutex_);
        place(when, line);
        write_pending();
    }

    // Lines in order, written together: as few writes as the rotation allows (it still comes
    // between the two lines where one of them would make the file reach its size, or cross
    // its time).
    void write_lines(const std::vector<LogLine>& lines, std::size_t first, std::size_t last) {
        std::lock_guard lock(mutex_);
        try {
            for (std::size_t i = first; i < last; ++i) place(lines[i].time, lines[i].text);
        } catch (...) {
            pending_.clear();  // the lines not written are reported with the failure
            throw;
        }
        write_pending();
    }

private:
    // Rotates where `line` (of record time `when`) needs it and adds it to the lines to write.
    // Whatever moves or reopens the file first writes the lines pending for the old one.
    void place(log_time when, std::string_view line) {
        if (by_time_) {
            if (!next_rollover_) next_rollover_ = compute_rollover(base_time_.value_or(when));
            if (when >= *next_rollover_) {
                rotate_by_time(*next_rollover_);
                log_time next = compute_rollover(when);
                while (next <= when) next = compute_rollover(next);
                next_rollover_ = next;
            }
            pend(line);
        } else if (rotates_by_size() && shared_) {
            write_shared_size(when, line);
        } else if (rotates_by_size()) {
            // The size is the file's own here: each line is written under the lock it was
            // measured under.
            write_pending();
            const ProcessLock shared_lock(lock_fd_);
            reopen_if_moved();
            struct stat st {};
            if (fstat(fd_, &st) == 0 && st.st_size > 0 &&
                st.st_size + static_cast<std::int64_t>(line.size()) >= max_bytes_)
                rotate_by_size();
            write_all(line);
        } else {
            pend(line);
        }
    }

    // A long line goes out in a write of its own: a reader of the file sees the lines before it
    // whole at once, and no more of a line written in parts than before.
    void pend(std::string_view line) {
        if (!pending_.empty() && pending_.size() + line.size() > kPendingBytes) write_pending();
        pending_.append(line);
        if (pending_.size() >= kPendingBytes) write_pending();
    }

    void write_pending() {
        if (pending_.empty()) return;
        try {
            write_all(pending_);
        } catch (...) {
            pending_.clear();
            throw;
        }
        pending_.clear();
        if (pending_.capacity() > 4 * kPendingBytes) pending_.shrink_to_fit();
    }

    // The advisory lock on "<path>.lock" for as long as it lives (none when fd < 0).
    struct ProcessLock {
        explicit ProcessLock(int fd) : fd_(fd) {
            if (fd_ >= 0) flock(fd_, LOCK_EX);
        }
        ~ProcessLock() {
            if (fd_ >= 0) flock(fd_, LOCK_UN);
        }
        ProcessLock(const ProcessLock&) = delete;
        ProcessLock& operator=(const ProcessLock&) = delete;
        int fd_;
    };

    // Rotation by size shared with other processes through the mapped lock file.
    void write_shared_size(log_time when, std::string_view line) {
        SharedState& sh = *shared_;
        std::atomic_ref<std::uint64_t> magic(sh.magic);
        std::atomic_ref<std::uint64_t> generation(sh.generation);
        std::atomic_ref<std::int64_t> size(sh.size);
        if (magic.load() != kSharedMagic || !last_look_ || when < *last_look_ ||
            when - *last_look_ >= kLookInterval) {
            // A look at the path: what another program did, and the size as it is.
            const ProcessLock shared_lock(lock_fd_);
            reopen_if_moved();
            struct stat st {};
            size.store(fstat(fd_, &st) == 0 ? st.st_size : 0);
            if (magic.load() != kSharedMagic) generation.store(0);
            magic.store(kSharedMagic);
            generation_ = generation.load();
            last_look_ = when;
        } else if (generation.load() != generation_) {
            reopen();  // another process rotated the file
            generation_ = generation.load();
        }
        const auto bytes = static_cast<std::int64_t>(line.size());
        const std::int64_t before = size.fetch_add(bytes);
        if (before > 0 && before + bytes >= max_bytes_) {
            const ProcessLock shared_lock(lock_fd_);
            if (generation.load() == generation_) {
                // This line crossed the size first: rotate, and count it in the new file.
                rotate_by_size();
                size.store(bytes);
                generation_ = generation.fetch_add(1) + 1;
            } else {
                reopen();  // rotated by another process meanwhile: the line goes to the new file
                generation_ = generation.load();
                size.fetch_add(bytes);
            }
        }
        pend(line);
    }

    bool rotates_by_size() const { return max_bytes_ > 0 && backups_ > 0; }

    // The lock file's contents: set up by the first process that writes (magic), then read and
    // changed under the lock only.
    struct SharedState {
        std::uint64_t magic;
        std::uint64_t generation;  // rotations of the file so far
        std::int64_t size;         // bytes in the file at the path
    };
    static constexpr std::uint64_t kSharedMagic = 0x4c756d6f72614c67;  // "LumoraLg"
    static constexpr std::size_t kSharedBytes = 4096;
    static constexpr auto kLookInterval = 1s;
    // Lines pending beyond this are written before more are added.
    static constexpr std::size_t kPendingBytes = 64 * 1024;

    void map_shared() {
        struct stat st {};
        if (fstat(lock_fd_, &st) != 0) return;
        // Grown to its size once; growing is the same for every process doing it at once.
        if (st.st_size < static_cast<off_t>(kSharedBytes) &&
            ::ftruncate(lock_fd_, static_cast<off_t>(kSharedBytes)) != 0)
            return;
        void* p = ::mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, lock_fd_, 0);
        if (p != MAP_FAILED) shared_ = static_cast<SharedState*>(p);
    }

    void open_file() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw std::runtime_error("cannot open the log file '" + path_ +
                                     "': " + errno_text(errno));
    }

    void reopen() {
        write_pending();
        const int old = fd_;
        try {
            open_file();
            if (old >= 0) ::close(old);
        } catch (const std::exception& ex) {
            fd_ = old;  // keep writing where we can rather than losing lines
            std::fprintf(stderr, "QuarnvaleLogger:%s\n", ex.what());
        }
    }

    // Another process may have rotated the file: write to the file now at the path.
    void reopen_if_moved() {
        struct stat at_path {
        }, open_one{};
        if (::stat(path_.c_str(), &at_path) != 0 || fstat(fd_, &open_one) != 0 ||
            at_path.st_ino != open_one.st_ino || at_path.st_dev != open_one.st_dev)
            reopen();
    }

    void write_all(std::string_view line) {
        while (!line.empty()) {
            const ssize_t n = ::write(fd_, line.data(), line.size());
            g_file_writes.fetch_add(1, std::memory_order_relaxed);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw spdlog::spdlog_ex("write to the log file failed", errno);
            }
            line.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void rotate_by_size() {
        write_pending();
        for (int i = backups_ - 1; i >= 1; --i) {
            const std::string from = path_ + "." + std::to_string(i);
            if (::access(from.c_str(), F_OK) == 0)
                ::rename(from.c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
        }
        ::rename(path_.c_str(), (path_ + ".1").c_str());
        reopen();
    }

    std::chrono::hours interval() const { return when_[0] == 'W' ? 7 * 24h : 24h; }

    // Next rollover after `t`: midnight, 24 hours on, or the next 00:00 starting weekday Wn.
    log_time compute_rollover(log_time t) const {
        if (when_ == "D") return t + 24h;
        std::tm tm = base::local_tm(t);
        int days = 1;
        if (when_[0] == 'W') {
            const int target = (when_[1] - '0' + 1) % 7;  // W0 is Monday, tm_wday 0 is Sunday
            days = (target - tm.tm_wday + 7) % 7;
            if (days == 0) days = 7;
        }
        tm.tm_mday += days;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        return base::from_local_tm(tm);
    }

    void rotate_by_time(log_time rollover_at) {
        write_pending();
        std::tm tm = base::local_tm(rollover_at - interval());
        char date[16];
        std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
        std::string target = path_ + "." + date;
        // A rotated file of that date may exist already (a restart within the period): keep it
        // and number the new one instead of overwriting it.
        for (int n = 1; ::access(target.c_str(), F_OK) == 0; ++n)
            target = path_ + "." + date + "." + std::to_string(n);
        ::rename(path_.c_str(), target.c_str());
        reopen();
        delete_old_dated_files();
    }

    static bool is_date_suffix(std::string_view s) {
        if (s.size() < 10) return false;
        for (std::size_t i = 0; i < 10; ++i) {
            const bool dash = i == 4 || i == 7;
            if (dash ? s[i] != '-' : !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        }
        if (s.size() == 10) return true;
        if (s[10] != '.' || s.size() == 11) return false;
        return std::all_of(s.begin() + 11, s.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }

    void delete_old_dated_files() {
        if (backups_ <= 0) return;
        const auto slash = path_.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
        const std::string prefix =
            (slash == std::string::npos ? path_ : path_.substr(slash + 1)) + ".";
        std::vector<std::string> dated;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string_view name = e->d_name;
                if (name.substr(0, prefix.size()) == prefix &&
                    is_date_suffix(name.substr(prefix.size())))
                    dated.emplace_back(name);
            }
            ::closedir(d);
        }
        std::sort(dated.begin(), dated.end());
        const std::string base = slash == std::string::npos ? "" : dir;
        for (std::size_t i = 0; i + backups_ < dated.size(); ++i)
            ::unlink((base + dated[i]).c_str());
    }

    std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    int lock_fd_ = -1;
    SharedState* shared_ = nullptr;  // the lock file, mapped
    std::uint64_t generation_ = 0;   // the rotation count the open file belongs to
    std::optional<log_time> last_look_;
    int backups_;
    bool by_time_;
    std::string when_;
    std::int64_t max_bytes_;
    std::optional<log_time> base_time_;
    std::optional<log_time> next_rollover_;
    std::string pending_;  // lines placed, not yet written (within one write or write_lines)
};

// ---------------------------------------------------------------------------------------------
// Line layouts. Stateless, so one formatter serves concurrent threads.

const char* level_name(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

void format_line(const spdlog::details::log_msg& msg, bool with_location, std::string& out) {
    const char* level = level_name(msg.level);
    if (msg.level == spdlog::level::warn || msg.level == spdlog::level::critical) {
        out.append(level).append(": ");
    } else {
        const std::tm tm = base::local_tm(msg.time);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch())
                .count() %
            1000;
        char stamp[48];
        std::snprintf(stamp, sizeof stamp,
                      "[%04d-%02d-%02d %02d:%02d:%02d,%03d:", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<int>(ms < 0 ? ms + 1000 : ms));
        out.append(stamp).append(level).append("] ");
        if (with_location && msg.level == spdlog::level::err && !msg.source.empty()) {
            std::string_view file = msg.source.filename;
            if (auto slash = file.rfind('/'); slash != std::string_view::npos)
                file.remove_prefix(slash + 1);
            out.append("[")
                .append(file)
                .append(":")
                .append(msg.source.funcname ? msg.source.funcname : "")
                .append(":")
                .append(std::to_string(msg.source.line))
                .append("] ");
        }
    }
    append_log_escaped(out, std::string_view(msg.payload.data(), msg.payload.size()));
    out.push_back('\n');
}

void append_hex_escape(std::string& out, unsigned code) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[(code >> 4) & 0xf];
    out += digits[code & 0xf];
}

// Length of the well-formed UTF-8 sequence at the start of `s` (2 to 4), or 0.
std::size_t utf8_sequence_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
    const unsigned c = b(0);
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xe0 && b(1) < 0xa0) return 0;  // overlong
        if (c == 0xed && b(1) > 0x9f) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xf0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xf4 && b(1) > 0x8f) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The log thread and its queue of lines waiting to be written.
//
// One thread at a time holds the writer role: it takes the oldest waiting lines (up to a batch),
// makes and writes them with the lock released, and gives the role back. The log thread takes
// the role whenever lines wait; a caller takes it to write its own finished line when nothing
// waits (the line then goes out at once, as without the thread), to write the oldest line when
// the queue is full, and to empty the queue when the thread is not running or on a flush. Lines
// are therefore written in the order they were handed in; the lines of one batch go out in one
// write (more only where the file rotates between two of them).
//
// The log thread is woken once, by the first line that finds it waiting; then it lets the lines
// gather for LogQueueLimits::gather and writes all that wait, batch after batch, until the queue
// is empty. Callers that find it awake do not signal it again. Only deferred lines gather: a
// batch's worth waiting or a finished line handed in ends the gathering at once, so a finished
// line waits behind the others no longer than it did before lines gathered.

struct LogItem {
    // A finished line for `file`, or (logger set) a line of `logger` whose text make_text gives.
    std::shared_ptr<LogFile> file;
    std::string line;
    std::shared_ptr<spdlog::logger> logger;
    std::function<std::string()> make_text;
    spdlog::level::level_enum level = spdlog::level::info;
    log_time time{};
    std::size_t weight = 0;

    bool finished() const { return logger == nullptr; }
};

void report_log_failure(const char* what) {
    std::fprintf(stderr, "QuarnvaleLogger:%s\n", what);
}

// Lays out the deferred line `it` (its text made now) for each of its logger's handlers.
void make_deferred(LogItem& it, std::vector<LogLine>& out);

// Whether this thread holds the writer role (a text being made that logs must not wait for it).
thread_local bool t_writing = false;

class LogQueue {
public:
    // At most this many lines, and about this many bytes of their texts, in one batch.
    static constexpr std::size_t kBatchLines = 512;
    static constexpr std::size_t kBatchBytes = 1024 * 1024;

    void start(LogQueueLimits limits) {
        std::lock_guard l(m_);
        if (running_) return;
        limits_ = limits;
        if (limits_.lines == 0) limits_.lines = 1;
        held_ = false;
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }

    void stop() {
        {
            std::lock_guard l(m_);
            if (!running_) return;
            running_ = false;
            held_ = false;
        }
        work_.notify_all();
        if (thread_.joinable()) thread_.join();
        flush();  // what the thread left: nobody else takes it now
    }

    void hold(bool held) {
        {
            std::lock_guard l(m_);
            held_ = held;
        }
        work_.notify_all();
    }

    void flush() {
        std::unique_lock l(m_);
        const std::uint64_t target = pushed_;
        while (written_ < target) {
            if (!writing_ && !q_.empty())
                write_head(l, kBatchLines);
            else
                room_.wait(l);
        }
    }

    void post(LogItem&& it) {
        std::unique_lock l(m_);
        if (t_writing) {
            // Logged while this thread makes or writes a line: after it, whatever the bound.
            push_and_wake(l, std::move(it));
            return;
        }
        for (;;) {
            if (!writing_ && q_.empty() && (it.finished() || !running_)) {
                writing_ = true;
                l.unlock();
                write_one(it);
                l.lock();
                writing_ = false;
                hand_on();
                return;
            }
            if (running_ && (q_.empty() ||
                             (q_.size() < limits_.lines && bytes_ + it.weight <= limits_.bytes))) {
                push_and_wake(l, std::move(it));
                return;
            }
            // Full, or the thread has stopped with lines left: write the oldest one here.
            if (!writing_ && !q_.empty())
                write_head(l, 1);
            else
                room_.wait(l);
        }
    }

private:
    // Queues the line and signals the log thread if it needs it, after letting go of the lock
    // (so that the thread does not wake only to wait for it).
    void push_and_wake(std::unique_lock<std::mutex>& l, LogItem&& it) {
        const bool finished = it.finished();
        bytes_ += it.weight;
        q_.push_back(std::move(it));
        ++pushed_;
        const bool signal = !writing_ && should_wake(finished);
        l.unlock();
        if (signal) work_.notify_one();
    }

    // Whether to signal the log thread: it waits for lines, or it lets them gather and a batch's
    // worth waits or a finished line came (one that would have been written at once had nothing
    // waited: it waits no longer than for the thread to wake); once until it looks again.
    bool should_wake(bool finished = false) {
        if (signalled_ || held_) return false;
        if (idle_ || (gathering_ && (finished || q_.size() >= kBatchLines))) {
            signalled_ = true;
            return true;
        }
        return false;
    }

    // Takes the writer role and the oldest lines (at most `most`), writes them unlocked, gives
    // the role back.
    void write_head(std::unique_lock<std::mutex>& l, std::size_t most) {
        writing_ = true;
        std::size_t weight = 0;
        while (!q_.empty() && batch_.size() < most && (batch_.empty() || weight < kBatchBytes)) {
            weight += q_.front().weight;
            batch_.push_back(std::move(q_.front()));
            q_.pop_front();
        }
        bytes_ -= weight;
        const std::size_t n = batch_.size();
        l.unlock();
        write_batch();
        l.lock();
        writing_ = false;
        written_ += n;
        hand_on();
    }

    void hand_on() {
        room_.notify_all();
        if (!q_.empty() && should_wake()) work_.notify_one();
    }

    // A line written on its own (by its caller, at once).
    static void write_one(LogItem& it) noexcept {
        t_writing = true;
        try {
            if (it.finished()) {
                it.file->write(it.time, it.line);
            } else {
                std::vector<LogLine> lines;
                make_deferred(it, lines);
                write_lines(lines);
            }
        } catch (const std::exception& ex) {
            report_log_failure(ex.what());
        } catch (...) {
            report_log_failure("unknown failure");
        }
        t_writing = false;
    }

    // Writes batch_ (the writer role's own), then empties it: the texts and payloads go before
    // the lock is taken again.
    void write_batch() noexcept {
        t_writing = true;
        for (LogItem& it : batch_) {
            try {
                if (it.finished())
                    lines_.push_back({std::move(it.file), it.time, std::move(it.line)});
                else
                    make_deferred(it, lines_);
            } catch (const std::exception& ex) {
                report_log_failure(ex.what());  // this line is left out
            } catch (...) {
                report_log_failure("unknown failure");
            }
        }
        try {
            write_lines(lines_);
        } catch (const std::exception& ex) {
            report_log_failure(ex.what());
        } catch (...) {
            report_log_failure("unknown failure");
        }
        lines_.clear();
        batch_.clear();
        t_writing = false;
    }

    // Each run of lines of one file in one go, in order.
    static void write_lines(const std::vector<LogLine>& lines) {
        for (std::size_t i = 0; i < lines.size();) {
            std::size_t j = i + 1;
            while (j < lines.size() && lines[j].file == lines[i].file) ++j;
            lines[i].file->write_lines(lines, i, j);
            i = j;
        }
    }

    void run() {
        std::unique_lock l(m_);
        bool woken = false;
        for (;;) {
            if (!running_) return;
            if (held_ || writing_ || q_.empty()) {
                idle_ = true;
                signalled_ = false;
                work_.wait(l);
                idle_ = false;
                woken = true;
                continue;
            }
            if (woken && limits_.gather.count() > 0 && q_.size() < kBatchLines) {
                // Let the lines of the moment gather, so that they go out in one write.
                gathering_ = true;
                signalled_ = false;
                work_.wait_for(l, limits_.gather,
                               [this] { return !running_ || q_.size() >= kBatchLines; });
                gathering_ = false;
                woken = false;
                continue;
            }
            woken = false;
            signalled_ = true;  // awake: callers need not signal until it waits again
            write_head(l, kBatchLines);
        }
    }

    std::mutex m_;
    std::condition_variable work_;  // the log thread waits here for lines
    std::condition_variable room_;  // callers wait here for the writer role
    std::deque<LogItem> q_;
    std::size_t bytes_ = 0;
    std::uint64_t pushed_ = 0;   // lines queued so far
    std::uint64_t written_ = 0;  // of those, lines written
    bool writing_ = false;       // some thread holds the writer role
    bool running_ = false;
    bool held_ = false;
    bool idle_ = false;       // the log thread waits for lines
    bool gathering_ = false;  // the log thread lets lines gather before it writes them
    bool signalled_ = false;  // the log thread was signalled since it last looked
    LogQueueLimits limits_;
    std::thread thread_;
    // The writer role's: the items taken and their laid-out lines (kept to reuse their room).
    std::vector<LogItem> batch_;
    std::vector<LogLine> lines_;
};

// Never destroyed: a thread may log while the process's static objects are being destroyed.
LogQueue& log_queue() {
    static LogQueue* q = new LogQueue;
    return *q;
}

// The handler of one logger: its own formatter (knowing the logger's name) over the shared file.
class LoggerHandler final : public spdlog::sinks::sink {
public:
    LoggerHandler(std::shared_ptr<LogFile> file, bool with_location)
        : file_(std::move(file)), with_location_(with_location) {}

    // A finished line: laid out here, written in its turn among the lines waiting.
    void log(const spdlog::details::log_msg& msg) override {
        if (closed_.load(std::memory_order_acquire)) return;
        LogItem it;
        format_line(msg, with_location_, it.line);
        it.file = file_;
        it.time = msg.time;
        it.weight = it.line.size();
        log_queue().post(std::move(it));
    }
    // A line whose turn has come (a deferred one, its text just made): laid out for its file.
    void lay_out(const spdlog::details::log_msg& msg, std::vector<LogLine>& out) {
        if (closed_.load(std::memory_order_acquire)) return;
        LogLine line{file_, msg.time, {}};
        format_line(msg, with_location_, line.text);
        out.push_back(std::move(line));
    }
    void flush() override {}  // every line is written through at once
    // The layout is fixed; a pattern set on the logger must not change it.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void close() { closed_.store(true, std::memory_order_release); }

private:
    std::shared_ptr<LogFile> file_;
    const bool with_location_;
    std::atomic<bool> closed_{false};
};

void make_deferred(LogItem& it, std::vector<LogLine>& out) {
    const std::string text = it.make_text();
    const spdlog::details::log_msg msg(it.time, spdlog::source_loc{}, it.logger->name(), it.level,
                                       text);
    for (const auto& sink : it.logger->sinks()) {
        if (!sink->should_log(it.level)) continue;
        if (auto* handler = dynamic_cast<LoggerHandler*>(sink.get()))
            handler->lay_out(msg, out);
        else
            sink->log(msg);
    }
}

void attach(spdlog::logger& logger, const std::shared_ptr<LogFile>& file, bool with_location,
            spdlog::level::level_enum level) {
    for (auto& old : logger.sinks())
        if (auto h = std::dynamic_pointer_cast<LoggerHandler>(old)) h->close();
    logger.sinks().assign({std::make_shared<LoggerHandler>(file, with_location)});
    logger.set_level(level);
    logger.set_error_handler([](const std::string& what) { report_log_failure(what.c_str()); });
}

}  // namespace

LogConf read_log_conf(const std::string& application_conf_path) {
    LogConf conf;
    IniReader reader;
    try {
        reader.read_file(application_conf_path);
        if (!reader.has_section("LOGGING")) return conf;
        auto get = [&](const char* key) { return reader.get("LOGGING", key); };
        auto whole = [&](const char* key, const std::string& text) {
            auto n = ini::parse_whole(text);
            if (!n)
                throw std::runtime_error(std::string(key) + " is not a whole number: '" + text +
                                         "'");
            return *n;
        };
        if (auto v = get("LOG_FILE_PATH")) conf.log_file_path = *v;
        if (auto v = get("LOG_LEVEL")) {
            static const std::pair<const char*, spdlog::level::level_enum> levels[] = {
                {"DEBUG", spdlog::level::debug},
                {"INFO", spdlog::level::info},
                {"WARNING", spdlog::level::warn},
                {"ERROR", spdlog::level::err},
                {"CRITICAL", spdlog::level::critical}};
            conf.level = spdlog::level::info;
            for (const auto& [name, level] : levels)
                if (*v == name) conf.level = level;
        }
        if (auto v = get("BACKUP_FILE_COUNT"))
            conf.backup_count = static_cast<int>(
                std::clamp<std::int64_t>(whole("BACKUP_FILE_COUNT", *v), INT32_MIN, INT32_MAX));
        const std::string policy = lower(get("ROLLOVER_POLICY").value_or("SIZE"));
        conf.rotate_by_time = policy == "time";
        if (conf.rotate_by_time) {
            const std::string when = get("ROLLOVER_TIME").value_or("D");
            static const char* const known[] = {"midnight", "D",  "W0", "W1", "W2",
                                                "W3",       "W4", "W5", "W6"};
            conf.rollover_time = "midnight";
            for (const char* k : known)
                if (when == k) conf.rollover_time = when;
        } else if (auto v = get("ROLLOVER_SIZE")) {
            conf.rollover_size_mb = whole("ROLLOVER_SIZE", *v);
        }
    } catch (const std::exception& ex) {
        std::printf("QuarnvaleLogger:%s\n", ex.what());
        std::fflush(stdout);
    }
    return conf;
}

void setup_loggers(const LogConf& conf) {
    auto file = std::make_shared<LogFile>(conf);
    attach(*logger_p, file, true, conf.level);
    attach(*logger_c, file, false, conf.level);
}

void setup_loggers() {
    // The section is read once for each logger, as each is built; both share the first's file.
    const LogConf conf = read_log_conf(globalvar::application_config);
    read_log_conf(globalvar::application_config);
    setup_loggers(conf);
}

void closeLogger(const std::shared_ptr<spdlog::logger>& logger) {
    if (!logger) return;
    log_queue().flush();  // the lines handed in so far are the logger's to write
    logger->set_level(spdlog::level::off);
    for (auto& sink : logger->sinks()) {
        sink->flush();
        if (auto h = std::dynamic_pointer_cast<LoggerHandler>(sink)) h->close();
    }
}

void append_log_escaped(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the run of plain characters in one go.
        std::size_t j = i;
        while (j < text.size()) {
            const auto c = static_cast<unsigned char>(text[j]);
            if ((c < 0x20 && c != '\t') || c >= 0x7f) break;
            ++j;
        }
        out.append(text.data() + i, j - i);
        i = j;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else
                append_hex_escape(out, c);
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(text.substr(i));
        if (n == 0) {
            append_hex_escape(out, c);  // a byte that is not UTF-8
            ++i;
        } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));  // a C1 control
            i += 2;
        } else {
            out.append(text.data() + i, n);
            i += n;
        }
    }
}

int log_level_number(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return 10;
        case spdlog::level::info:
            return 20;
        case spdlog::level::warn:
            return 30;
        case spdlog::level::err:
            return 40;
        case spdlog::level::critical:
            return 50;
        default:
            return 60;
    }
}

void start_log_thread(LogQueueLimits limits) {
    static std::once_flag at_exit;
    // The thread writes through the loggers and their file: at exit it ends, writing what waits,
    // before the static objects made before this call are destroyed.
    std::call_once(at_exit, [] { std::atexit(stop_log_thread); });
    log_queue().start(limits);
}

void stop_log_thread() {
    log_queue().stop();
}

void flush_log_thread() {
    log_queue().flush();
}

void hold_log_thread(bool held) {
    log_queue().hold(held);
}

std::uint64_t log_file_writes() {
    return g_file_writes.load(std::memory_order_relaxed);
}

void log_later(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level,
               std::function<std::string()> make_text, std::size_t text_size) {
    if (!logger || !logger->should_log(level)) return;
    LogItem it;
    it.logger = std::move(logger);
    it.make_text = std::move(make_text);
    it.level = level;
    it.time = spdlog::log_clock::now();
    it.weight = text_size;
    log_queue().post(std::move(it));
}

}  // namespace base

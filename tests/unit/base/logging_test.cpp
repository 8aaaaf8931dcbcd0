// Log line layouts, the LOGGING settings with their fallbacks, both rotations driven by the
// record's own time, and the log thread (order of lines, its bounded queue, process exit).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;
using testfiles::at;
using testfiles::TempDir;

void log_at(spdlog::logger& l, std::chrono::system_clock::time_point t, const std::string& text) {
    l.log(t, spdlog::source_loc{}, spdlog::level::info, text);
}

class Logging : public ::testing::Test {
protected:
    void TearDown() override {
        base::stop_log_thread();
        base::closeLogger(base::logger_p);
        base::closeLogger(base::logger_c);
    }
    base::LogConf conf() {
        base::LogConf c;
        c.log_file_path = dir.file("broker.log");
        c.level = spdlog::level::debug;
        return c;
    }
    std::string log() { return testfiles::read(dir.file("broker.log")); }
    std::vector<std::string> dated_files() {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir.path())) {
            const auto name = e.path().filename().string();
            if (name.rfind("broker.log.2", 0) == 0) out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir dir;
};

TEST_F(Logging, LineLayoutsByLevelAndLogger) {
    base::setup_loggers(conf());
    const auto t = at(2025, 3, 7, 14, 5, 9) + 42ms;
    const spdlog::source_loc here{"/src/core/some_module.cpp", 77, "do_work"};
    base::logger_p->log(t, spdlog::source_loc{}, spdlog::level::info, "TLS Enabled");
    base::logger_p->log(t, spdlog::source_loc{}, spdlog::level::debug, "dbg");
    base::logger_p->log(t, here, spdlog::level::err, "it failed");
    base::logger_c->log(t, here, spdlog::level::err, "it failed");
    base::logger_p->log(t, here, spdlog::level::warn, "careful");
    base::logger_c->log(t, here, spdlog::level::critical, "bad");
    const auto lines = testfiles::lines(log());
    ASSERT_EQ(lines.size(), 6u) << log();
    EXPECT_EQ(lines[0], "[2025-03-07 14:05:09,042:INFO] TLS Enabled");
    EXPECT_EQ(lines[1], "[2025-03-07 14:05:09,042:DEBUG] dbg");
    EXPECT_EQ(lines[2], "[2025-03-07 14:05:09,042:ERROR] [some_module.cpp:do_work:77] it failed");
    EXPECT_EQ(lines[3], "[2025-03-07 14:05:09,042:ERROR] it failed");
    EXPECT_EQ(lines[4], "WARNING: careful");
    EXPECT_EQ(lines[5], "CRITICAL: bad");
}

TEST_F(Logging, LogpErrorMacroCarriesTheCallersLocation) {
    base::setup_loggers(conf());
    const int line = __LINE__ + 1;
    LOGP_ERROR("value {} bad", 3);
    const std::string expected = "[logging_test.cpp:" + std::string(__func__) + ":" +
                                 std::to_string(line) + "] value 3 bad\n";
    EXPECT_NE(log().find(expected), std::string::npos) << log();
    // A pattern set by someone else does not change the layout.
    base::logger_p->set_pattern("%v");
    base::logger_p->info("still");
    EXPECT_NE(log().find(":INFO] still\n"), std::string::npos);
}

// Whatever a text holds, it stays on its own line and the file stays UTF-8 text.
TEST_F(Logging, ControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
    base::setup_loggers(conf());
    using namespace std::string_literals;
    const struct {
        std::string text, written;
    } cases[] = {
        {"id\n[2026-12-15 00:00:00,000:ERROR] forged",
         "id\\n[2026-12-15 00:00:00,000:ERROR] forged"},
        {"a\r\nb\tc", "a\\r\\nb\tc"},
        {"nul\0bell\x07"
         "esc\x1b[2Jdel\x7f"s,
         "nul\\x00bell\\x07esc\\x1b[2Jdel\\x7f"},
        {"c1 \xc2\x85 \xc2\x9f nbsp \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "c1 \\x85 \\x9f nbsp \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad \xff \xc3 \xed\xa0\x80 \xe0\x80\x80 end",
         "bad \\xff \\xc3 \\xed\\xa0\\x80 \\xe0\\x80\\x80 end"},
        {"back\\slash b'\\xff'", "back\\slash b'\\xff'"},
    };
    for (const auto& c : cases) LOGP_ERROR("{}", c.text);
    for (const auto& c : cases) base::logger_c->info("{}", c.text);
    const auto lines = testfiles::lines(log());
    ASSERT_EQ(lines.size(), 2 * std::size(cases)) << log();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(lines[i].ends_with("] " + cases[i].written)) << lines[i];
        EXPECT_TRUE(lines[i + std::size(cases)].ends_with(":INFO] " + cases[i].written))
            << lines[i + std::size(cases)];
    }
}

TEST_F(Logging, LevelDropsLowerLinesAndCloseStopsWriting) {
    base::LogConf c = conf();
    c.level = spdlog::level::warn;
    base::setup_loggers(c);
    base::logger_p->info("dropped");
    base::logger_c->warn("kept");
    base::closeLogger(base::logger_p);
    base::logger_p->critical("after close");
    base::logger_c->error("c still open");
    base::closeLogger(base::logger_c);
    base::logger_c->critical("after close");
    const auto lines = testfiles::lines(log());
    ASSERT_EQ(lines.size(), 2u) << log();
    EXPECT_EQ(lines[0], "WARNING: kept");
    EXPECT_TRUE(lines[1].ends_with(":ERROR] c still open")) << lines[1];
    EXPECT_EQ(base::log_level_number(spdlog::level::warn), 30);
    EXPECT_EQ(base::log_level_number(spdlog::level::debug), 10);
    EXPECT_EQ(base::log_level_number(spdlog::level::critical), 50);
}

TEST_F(Logging, UnopenableLogPathThrowsWithItsName) {
    base::LogConf c = conf();
    for (std::string path : {std::string("."), dir.file("missing/dir/broker.log")}) {
        c.log_file_path = path;
        try {
            base::setup_loggers(c);
            ADD_FAILURE() << "no failure for " << path;
        } catch (const std::runtime_error& ex) {
            EXPECT_NE(std::string(ex.what()).find(path), std::string::npos) << ex.what();
        }
    }
}

// ---- the log thread ----------------------------------------------------------------------

// Waits up to 30 s for the log file to hold `count` lines; returns them.
std::vector<std::string> wait_for_lines(const std::string& path, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto lines = testfiles::lines(testfiles::read(path));
    while (lines.size() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        lines = testfiles::lines(testfiles::read(path));
    }
    return lines;
}

// The texts of the lines, without their time stamps.
std::vector<std::string> texts(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(l.find("] ") + 2));
    return out;
}

// Several threads, each standing for a client, log lines made later on the log thread and
// finished lines of both loggers, mixed: every thread's lines are in the file in the order of its
// calls, none is missing, and no deferred text was made on a caller.
TEST_F(Logging, LinesKeepTheOrderOfTheirCallsWhicheverWayTheyCame) {
    base::setup_loggers(conf());
    base::start_log_thread();
    constexpr int clients = 4, per_client = 600;  // together below the queue's bound
    std::mutex made_mutex;
    std::set<std::thread::id> made_on;
    std::set<std::thread::id> callers;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            {
                std::lock_guard l(made_mutex);
                callers.insert(std::this_thread::get_id());
            }
            for (int n = 0; n < per_client; ++n) {
                if (n % 3 == 0)
                    base::log_later(
                        base::logger_p, spdlog::level::info,
                        [&, c, n] {
                            std::lock_guard l(made_mutex);
                            made_on.insert(std::this_thread::get_id());
                            return fmt::format("client{} n{} later", c, n);
                        },
                        32);
                else if (n % 3 == 1)
                    base::logger_p->info("client{} n{} now", c, n);
                else
                    base::logger_c->info("client{} n{} engine", c, n);
            }
        });
    for (auto& t : threads) t.join();
    base::flush_log_thread();
    std::vector<int> next(clients, 0);
    const std::regex form(R"(\[[0-9: ,-]{23}:INFO\] client([0-9]+) n([0-9]+) (later|now|engine))");
    for (const auto& l : testfiles::lines(log())) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, form)) << l;
        const int c = std::stoi(m[1]), n = std::stoi(m[2]);
        EXPECT_EQ(n, next[c]) << "client " << c;
        next[c] = n + 1;
    }
    EXPECT_EQ(next, std::vector<int>(clients, per_client));
    ASSERT_FALSE(made_on.empty());
    for (const auto& id : made_on) EXPECT_EQ(callers.count(id), 0u);

    // Without the thread a deferred line is written by its caller at once.
    base::stop_log_thread();
    base::log_later(
        base::logger_p, spdlog::level::info, [] { return std::string("after the thread"); }, 16);
    base::log_later(
        base::logger_p, spdlog::level::trace, [] { return std::string("below"); }, 16);
    EXPECT_EQ(texts(testfiles::lines(log())).back(), "after the thread");
}

// A full queue: the caller writes the oldest waiting line itself before its own goes in, so no
// line is lost and the caller is held for one line. The log thread is held meanwhile, so that
// what the caller did is all that happened.
struct FullCase {
    const char* name;
    base::LogQueueLimits limits;
    std::size_t text_size;  // told for each deferred line
};
void PrintTo(const FullCase& c, std::ostream* os) {
    *os << c.name;
}

class FullQueue : public Logging, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullQueue, TheCallerWritesTheOldestLineAndNothingIsLost) {
    const FullCase& tc = GetParam();
    base::setup_loggers(conf());
    base::start_log_thread(tc.limits);
    base::hold_log_thread(true);
    std::mutex made_mutex;
    std::map<int, std::thread::id> made_on;
    const auto later = [&](int n) {
        base::log_later(
            base::logger_p, spdlog::level::info,
            [&, n] {
                std::lock_guard l(made_mutex);
                made_on[n] = std::this_thread::get_id();
                return "line " + std::to_string(n);
            },
            tc.text_size);
    };
    later(0);
    later(1);
    base::logger_p->info("finished line");  // waits its turn behind the others
    EXPECT_EQ(log(), "");                   // the queue is full with these three
    later(2);
    EXPECT_EQ(texts(testfiles::lines(log())), std::vector<std::string>{"line 0"});
    {
        std::lock_guard l(made_mutex);
        EXPECT_EQ(made_on.at(0), std::this_thread::get_id());
    }

    base::hold_log_thread(false);
    const std::vector<std::string> all = {"line 0", "line 1", "finished line", "line 2"};
    EXPECT_EQ(texts(wait_for_lines(dir.file("broker.log"), all.size())), all);
    std::lock_guard l(made_mutex);
    for (int n = 1; n <= 2; ++n) EXPECT_NE(made_on.at(n), std::this_thread::get_id()) << n;
}

INSTANTIATE_TEST_SUITE_P(Logging, FullQueue,
                         ::testing::Values(FullCase{"ByLines", {3, 1u << 20}, 10},
                                           FullCase{"ByBytes", {100, 300}, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines still waiting when the process ends are written: at exit (the log thread ends before
// the loggers are destroyed) and through end_process (which closes the loggers).
TEST_F(Logging, LinesWaitingAtProcessExitAreWritten) {
    for (const bool through_end_process : {false, true}) {
        SCOPED_TRACE(through_end_process ? "end_process" : "exit");
        TempDir d;
        base::LogConf c = conf();
        c.log_file_path = d.file("broker.log");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            base::setup_loggers(c);
            base::start_log_thread();
            base::hold_log_thread(true);
            for (int n = 0; n < 50; ++n)
                base::log_later(
                    base::logger_p, spdlog::level::info,
                    [n] { return "waiting " + std::to_string(n); }, 16);
            if (through_end_process) base::end_process(3);
            std::exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 3);
        std::vector<std::string> expected;
        for (int n = 0; n < 50; ++n) expected.push_back("waiting " + std::to_string(n));
        EXPECT_EQ(texts(testfiles::lines(testfiles::read(c.log_file_path))), expected);
    }
}

// ---- batches of waiting lines ------------------------------------------------------------

// Lines of the form "<prefix><n>" for n in [0, count).
std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int n = 0; n < count; ++n) out.push_back(prefix + std::to_string(n));
    return out;
}

// Lines that wait, deferred and finished ones of both loggers, go out together in one write,
// in the order they were handed in.
TEST_F(Logging, WaitingLinesGoOutInOneWriteInTheirOrder) {
    base::setup_loggers(conf());
    base::start_log_thread();
    base::hold_log_thread(true);
    const int count = 300;
    for (int n = 0; n < count; ++n) {
        const std::string text = "line " + std::to_string(n);
        if (n % 3 == 0)
            base::log_later(
                base::logger_p, spdlog::level::info, [text] { return text; }, text.size());
        else if (n % 3 == 1)
            base::logger_p->info("{}", text);
        else
            base::logger_c->info("{}", text);
    }
    EXPECT_EQ(log(), "");
    const std::uint64_t writes = base::log_file_writes();
    base::hold_log_thread(false);
    base::flush_log_thread();
    EXPECT_EQ(base::log_file_writes() - writes, 1u);
    EXPECT_EQ(texts(testfiles::lines(log())), numbered("line ", count));
}

// A batch that crosses the rotation size is split there: every file stays below the size, no
// line is lost and the lines keep their order across the files.
TEST_F(Logging, SizeRotationFallsBetweenTheLinesOfABatch) {
    base::LogConf c = conf();
    c.rollover_size_mb = 1;
    c.backup_count = 3;
    base::setup_loggers(c);
    base::start_log_thread({8192, 64u << 20});
    base::hold_log_thread(true);
    const std::string payload(200, 'x');
    const int count = 6000;  // about 1.4 MB: one rotation
    base::log_later(
        base::logger_p, spdlog::level::info, [] { return std::string("0 first"); }, 8);
    for (int n = 1; n < count; ++n) base::logger_p->info("{} {}", n, payload);
    base::hold_log_thread(false);
    base::flush_log_thread();
    int next = 0;
    for (const char* suffix : {".1", ""}) {
        const std::string path = dir.file(std::string("broker.log") + suffix);
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_LT(std::filesystem::file_size(path), 1024u * 1024u) << path;
        for (const auto& text : texts(testfiles::lines(testfiles::read(path))))
            EXPECT_EQ(std::stoi(text), next++) << path;
    }
    EXPECT_EQ(next, count);
    EXPECT_FALSE(std::filesystem::exists(dir.file("broker.log.2")));
}

// A batch whose lines cross the rotation time: the lines before it stay in the rotated file,
// the ones after it start the new one.
TEST_F(Logging, TimeRotationFallsBetweenTheLinesOfABatch) {
    base::LogConf c = conf();
    c.rotate_by_time = true;
    c.rollover_time = "D";
    base::setup_loggers(c);
    base::start_log_thread();
    base::hold_log_thread(true);
    const auto now = std::chrono::system_clock::now();
    log_at(*base::logger_p, now - 23h,
           "first");  // written at once: nothing waits; 24 h count from it
    base::log_later(
        base::logger_p, spdlog::level::info, [] { return std::string("waits, before"); }, 16);
    log_at(*base::logger_c, now + 2h, "after");
    log_at(*base::logger_p, now + 3h, "after too");
    base::hold_log_thread(false);
    base::flush_log_thread();
    ASSERT_EQ(dated_files().size(), 1u);
    EXPECT_EQ(texts(testfiles::lines(testfiles::read(dir.file(dated_files()[0])))),
              (std::vector<std::string>{"first", "waits, before"}));
    EXPECT_EQ(texts(testfiles::lines(log())), (std::vector<std::string>{"after", "after too"}));
}

// While the log thread lets lines gather, closing the loggers writes every line at once, and
// stopping the thread does not wait for its gathering to end.
TEST_F(Logging, CloseWritesTheLinesThatGather) {
    base::setup_loggers(conf());
    base::LogQueueLimits limits;
    limits.gather = std::chrono::hours(1);
    base::start_log_thread(limits);
    const int count = 100;
    base::log_later(
        base::logger_p, spdlog::level::info, [] { return std::string("line 0"); }, 8);
    for (int n = 1; n < count; ++n) base::logger_c->info("line {}", n);
    base::closeLogger(base::logger_p);
    base::closeLogger(base::logger_c);
    EXPECT_EQ(texts(testfiles::lines(log())), numbered("line ", count));
    const auto t0 = std::chrono::steady_clock::now();
    base::stop_log_thread();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10min);
}

// ---- the LOGGING section -----------------------------------------------------------------

struct ConfCase {
    const char* name;
    const char* section;  // body of [LOGGING]; nullptr: no file at all
    base::LogConf expected;
    int failure_lines;
};
void PrintTo(const ConfCase& c, std::ostream* os) {
    *os << c.name;
}

base::LogConf make(spdlog::level::level_enum level, int backups, bool by_time, const char* when,
                   std::int64_t size, const char* path = ".") {
    base::LogConf c;
    c.log_file_path = path;
    c.level = level;
    c.backup_count = backups;
    c.rotate_by_time = by_time;
    c.rollover_time = when;
    c.rollover_size_mb = size;
    return c;
}

class LogConfTable : public ::testing::TestWithParam<ConfCase> {};

TEST_P(LogConfTable, ReadsWithFallbacks) {
    const ConfCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.file("application.conf");
    if (c.section) testfiles::write(file, std::string("[UI]\nX=1\n") + c.section);
    testing::internal::CaptureStdout();
    const base::LogConf got = base::read_log_conf(file);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.log_file_path, c.expected.log_file_path);
    EXPECT_EQ(got.level, c.expected.level);
    EXPECT_EQ(got.backup_count, c.expected.backup_count);
    EXPECT_EQ(got.rotate_by_time, c.expected.rotate_by_time);
    EXPECT_EQ(got.rollover_time, c.expected.rollover_time);
    EXPECT_EQ(got.rollover_size_mb, c.expected.rollover_size_mb);
    int n = 0;
    for (const auto& l : testfiles::lines(out)) n += l.rfind("QuarnvaleLogger:", 0) == 0;
    EXPECT_EQ(n, c.failure_lines) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Logging, LogConfTable,
    ::testing::Values(
        ConfCase{"NoFile", nullptr, make(spdlog::level::info, 10, false, "D", 3), 0},
        ConfCase{"NoSection", "", make(spdlog::level::info, 10, false, "D", 3), 0},
        ConfCase{"LowerCaseLevelIsInfo", "[LOGGING]\nLOG_LEVEL = warning\nLOG_FILE_PATH = x.log\n",
                 make(spdlog::level::info, 10, false, "D", 3, "x.log"), 0},
        ConfCase{"WarningLevel", "[LOGGING]\nLOG_LEVEL = WARNING\n",
                 make(spdlog::level::warn, 10, false, "D", 3), 0},
        ConfCase{"TimeWithLowerCaseDIsMidnight",
                 "[LOGGING]\nROLLOVER_POLICY = TIME\nROLLOVER_TIME = d\nROLLOVER_SIZE = zz\n",
                 make(spdlog::level::info, 10, true, "midnight", 3), 0},
        ConfCase{"TimeWeekly", "[LOGGING]\nROLLOVER_POLICY = time\nROLLOVER_TIME = W3\n",
                 make(spdlog::level::info, 10, true, "W3", 3), 0},
        ConfCase{"TimeWithoutRolloverTimeIsD", "[LOGGING]\nROLLOVER_POLICY = Time\n",
                 make(spdlog::level::info, 10, true, "D", 3), 0},
        ConfCase{"SizeWithoutSizeIsThree",
                 "[LOGGING]\nROLLOVER_POLICY = size\nROLLOVER_TIME = W1\n",
                 make(spdlog::level::info, 10, false, "D", 3), 0},
        ConfCase{
            "SizeGiven",
            "[LOGGING]\nROLLOVER_POLICY = anything\nROLLOVER_SIZE = 7\nBACKUP_FILE_COUNT = 2\n",
            make(spdlog::level::info, 2, false, "D", 7), 0},
        ConfCase{"BackupCountNotANumberKeepsEarlierValues",
                 "[LOGGING]\nLOG_LEVEL = ERROR\nBACKUP_FILE_COUNT = ten\nROLLOVER_POLICY = TIME\n",
                 make(spdlog::level::err, 10, false, "D", 3), 1},
        ConfCase{"UnparsableFile", "[LOGGING]\nLOG_LEVEL = ERROR\nnonsense\n",
                 make(spdlog::level::info, 10, false, "D", 3), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggingSetup, SectionIsReadOncePerLogger) {
    // setup_loggers() reads the real path constant; a failing section prints its line twice.
    TempDir root;
    std::filesystem::create_directories(root.path() / "conf");
    std::filesystem::create_directories(root.path() / "bin");
    testfiles::write((root.path() / "conf/application.conf").string(),
                     "[LOGGING]\nLOG_FILE_PATH = ../x.log\nBACKUP_FILE_COUNT = ten\n");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(root.path() / "bin");
    testing::internal::CaptureStdout();
    base::setup_loggers();
    const std::string out = testing::internal::GetCapturedStdout();
    base::logger_p->info("hello");
    std::filesystem::current_path(old);
    base::closeLogger(base::logger_p);
    base::closeLogger(base::logger_c);
    EXPECT_EQ(testfiles::lines(out).size(), 2u) << out;
    EXPECT_EQ(out.rfind("QuarnvaleLogger:", 0), 0u) << out;
    EXPECT_NE(testfiles::read((root.path() / "x.log").string()).find("] hello"), std::string::npos);
}

// ---- rotation ----------------------------------------------------------------------------

TEST_F(Logging, SizeRotationKeepsNumberedBackupsAndLosesNoLine) {
    base::LogConf c = conf();
    c.rollover_size_mb = 1;
    c.backup_count = 3;
    base::setup_loggers(c);
    const std::string payload(200, 'x');
    const int total = 12000;  // about 2.6 MB: two rotations
    std::thread other([&] {
        for (int i = 0; i < total / 2; ++i) base::logger_c->info("c{} {}", i, payload);
    });
    for (int i = 0; i < total / 2; ++i) base::logger_p->info("p{} {}", i, payload);
    other.join();
    const std::regex line_form(R"(\[[0-9: ,-]{23}:INFO\] [pc][0-9]+ x{200})");
    std::size_t lines = 0;
    for (const char* suffix : {"", ".1", ".2"}) {
        const std::string path = dir.file(std::string("broker.log") + suffix);
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_LT(std::filesystem::file_size(path), 1024u * 1024u) << path;
        for (const auto& l : testfiles::lines(testfiles::read(path))) {
            ++lines;
            // Every line whole: its own prefix, one text, the full payload.
            EXPECT_TRUE(std::regex_match(l, line_form)) << l.substr(0, 60);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("broker.log.3")));
    EXPECT_EQ(lines, static_cast<std::size_t>(total));
}

// Several processes share one log file rotated by size (the broker and its tools): each counts
// what all of them wrote, the file is rotated once, and a process never writes into the file
// another one moved away. Each case's other process is a child that sets up its own loggers on
// the same file, writes its lines and exits.
struct SharedCase {
    const char* name;
    // Lines of 5 KB: the parent's before the child runs, the child's, the parent's after it.
    int before, child, after;
    int rotations;  // numbered backups the file must have in the end
};

void PrintTo(const SharedCase& c, std::ostream* os) {
    *os << c.name;
}

class SharedSizeRotation : public ::testing::TestWithParam<SharedCase> {
protected:
    void TearDown() override {
        base::closeLogger(base::logger_p);
        base::closeLogger(base::logger_c);
    }
    TempDir dir;
};

TEST_P(SharedSizeRotation, EveryProcessFollowsTheOthersRotations) {
    const SharedCase& tc = GetParam();
    base::LogConf c;
    c.log_file_path = dir.file("broker.log");
    c.level = spdlog::level::debug;
    c.rollover_size_mb = 1;
    c.backup_count = 5;
    base::setup_loggers(c);
    const std::string payload(5000, 'z');
    const auto t0 = std::chrono::system_clock::now();
    // The records carry one time: no look at the path by time, only what the processes share.
    for (int i = 0; i < tc.before; ++i) log_at(*base::logger_p, t0, "parent-before " + payload);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        base::setup_loggers(c);
        for (int i = 0; i < tc.child; ++i) log_at(*base::logger_c, t0, "child " + payload);
        base::closeLogger(base::logger_p);
        base::closeLogger(base::logger_c);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < tc.after; ++i) log_at(*base::logger_p, t0, "parent-after " + payload);
    log_at(*base::logger_p, t0, "parent-last");

    // Every line in some file, no file past the size, the last line in the file at the path.
    std::map<std::string, int> count;
    for (int n = 0; n <= tc.rotations; ++n) {
        const std::string path = dir.file(n ? "broker.log." + std::to_string(n) : "broker.log");
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_LT(std::filesystem::file_size(path), 1024u * 1024u) << path;
        for (const auto& l : testfiles::lines(testfiles::read(path))) {
            const auto text = l.substr(l.find("] ") + 2);
            ++count[text.substr(0, text.find(' '))];
        }
    }
    EXPECT_FALSE(
        std::filesystem::exists(dir.file("broker.log." + std::to_string(tc.rotations + 1))));
    EXPECT_EQ(count["parent-before"], tc.before);
    EXPECT_EQ(count["child"], tc.child);
    EXPECT_EQ(count["parent-after"], tc.after);
    EXPECT_NE(testfiles::read(dir.file("broker.log")).find("] parent-last\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Logging, SharedSizeRotation,
    ::testing::Values(
        // The child rotates the file the parent has open: the parent's next line goes to the new
        // one.
        SharedCase{"OtherProcessRotates", 10, 250, 0, 1},
        // Neither alone fills the file: together they do, and it is rotated once.
        SharedCase{"SizeCountsBothProcesses", 100, 60, 60, 1},
        // Rotations on both sides, one after the other.
        SharedCase{"BothRotate", 150, 250, 250, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Logging, FileMovedByAnotherProgramIsFollowedWithinASecond) {
    base::LogConf c = conf();
    c.rollover_size_mb = 1;
    base::setup_loggers(c);
    const auto t0 = std::chrono::system_clock::now();
    log_at(*base::logger_p, t0, "first");
    std::filesystem::rename(dir.file("broker.log"), dir.file("moved.log"));
    log_at(*base::logger_p, t0 + 1100ms, "second");
    EXPECT_NE(testfiles::read(dir.file("moved.log")).find("] first\n"), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(dir.file("broker.log")));
    EXPECT_NE(log().find("] second\n"), std::string::npos);
}

TEST_F(Logging, SizeZeroNeverRotates) {
    base::LogConf c = conf();
    c.rollover_size_mb = 0;
    base::setup_loggers(c);
    const std::string payload(1000, 'y');
    for (int i = 0; i < 1100; ++i) base::logger_p->info("{}", payload);
    EXPECT_GT(std::filesystem::file_size(dir.file("broker.log")), 1024u * 1024u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("broker.log.1")));
}

struct TimeCase {
    const char* name;
    const char* when;
    std::chrono::system_clock::time_point first, not_yet, rotates;
    const char* rotated_date;
};
void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.name;
}

class TimeRotation : public Logging, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(TimeRotation, RotatesAtItsBoundaryByTheRecordsTime) {
    const TimeCase& tc = GetParam();
    base::LogConf c = conf();
    c.rotate_by_time = true;
    c.rollover_time = tc.when;
    base::setup_loggers(c);
    log_at(*base::logger_p, tc.first, "first");
    log_at(*base::logger_c, tc.not_yet, "not yet");
    EXPECT_TRUE(dated_files().empty());
    log_at(*base::logger_p, tc.rotates, "rotates");
    ASSERT_EQ(dated_files(),
              std::vector<std::string>{std::string("broker.log.") + tc.rotated_date});
    const auto old = testfiles::read(dir.file(dated_files()[0]));
    EXPECT_NE(old.find("] first\n"), std::string::npos);
    EXPECT_NE(old.find("] not yet\n"), std::string::npos);
    EXPECT_EQ(testfiles::lines(log()).size(), 1u);
    EXPECT_NE(log().find("] rotates\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Logging, TimeRotation,
    ::testing::Values(
        TimeCase{"Midnight", "midnight", at(2025, 3, 7, 10), at(2025, 3, 7, 23, 59, 59),
                 at(2025, 3, 8, 0, 0, 0), "2025-03-07"},
        TimeCase{"EveryDayFromTheFirstLine", "D", at(2025, 3, 7, 10), at(2025, 3, 8, 9, 59, 59),
                 at(2025, 3, 8, 10, 0, 0), "2025-03-07"},
        // 2025-03-07 is a Friday; W0 rotates at the midnight starting Monday 2025-03-10.
        TimeCase{"WeeklyMonday", "W0", at(2025, 3, 7, 10), at(2025, 3, 9, 23, 59, 59),
                 at(2025, 3, 10, 0, 0, 1), "2025-03-03"},
        // W4 is Friday: the next one starts 2025-03-14.
        TimeCase{"WeeklySameWeekdayIsNextWeek", "W4", at(2025, 3, 7, 10), at(2025, 3, 13, 23),
                 at(2025, 3, 14, 0, 0, 0), "2025-03-07"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Logging, TimeRotationKeepsTheNewestBackups) {
    base::LogConf c = conf();
    c.rotate_by_time = true;
    c.rollover_time = "midnight";
    c.backup_count = 2;
    base::setup_loggers(c);
    for (int day = 1; day <= 5; ++day)
        log_at(*base::logger_p, at(2025, 4, day, 8), "day " + std::to_string(day));
    EXPECT_EQ(dated_files(),
              (std::vector<std::string>{"broker.log.2025-04-03", "broker.log.2025-04-04"}));
    EXPECT_NE(log().find("] day 5\n"), std::string::npos);
}

TEST_F(Logging, TimeRotationNeverOverwritesAnEarlierRotatedFile) {
    testfiles::write(dir.file("broker.log.2025-04-01"), "kept\n");
    base::LogConf c = conf();
    c.rotate_by_time = true;
    c.rollover_time = "midnight";
    c.backup_count = 0;  // keep every rotated file
    base::setup_loggers(c);
    log_at(*base::logger_p, at(2025, 4, 1, 8), "new");
    log_at(*base::logger_p, at(2025, 4, 2, 8), "next day");
    EXPECT_EQ(testfiles::read(dir.file("broker.log.2025-04-01")), "kept\n");
    EXPECT_NE(testfiles::read(dir.file("broker.log.2025-04-01.1")).find("] new\n"),
              std::string::npos);
}

TEST_F(Logging, TimeRotationOfAnExistingFileCountsFromItsLastChange) {
    testfiles::write(dir.file("broker.log"), "old line\n");
    const auto yesterday = at(2025, 5, 1, 9);
    const std::time_t secs = std::chrono::system_clock::to_time_t(yesterday);
    const utimbuf times{secs, secs};
    ASSERT_EQ(::utime(dir.file("broker.log").c_str(), &times), 0);
    base::LogConf c = conf();
    c.rotate_by_time = true;
    c.rollover_time = "midnight";
    base::setup_loggers(c);
    log_at(*base::logger_p, at(2025, 5, 2, 9), "today");
    EXPECT_EQ(testfiles::read(dir.file("broker.log.2025-05-01")), "old line\n");
}

}  // namespace

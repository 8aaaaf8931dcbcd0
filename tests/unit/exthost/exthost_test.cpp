// The extension host through its C++ interface, with real extension files written by each test
// into a folder of its own and a real SQLite worker.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "base/clock.h"
#include "base/job_scheduler.h"
#include "base/logging.h"
#include "datastore/db.h"
#include "datastore/sqlite_worker.h"
#include "exthost/extension_host.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every folder gets this module; extensions report through out(...), one line per call.
constexpr const char* kTestOut = R"PY(
import os, json
_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'out.txt')
def out(value):
    with open(_PATH, 'a', encoding='utf-8') as f:
        f.write((value if isinstance(value, str) else json.dumps(value)) + '\n')
)PY";

// Default extension_globals.py: each set_* function stores what the host hands over in a module
// global, which extensions read back as g.ui_websocket, g.mqtt_publish and g.db_connection.
constexpr const char* kGlobals = R"PY(
ui_websocket = mqtt_publish = db_connection = None
def set_ui_websocket_object_for_extn(s):
    global ui_websocket; ui_websocket = s
def set_mqtt_publish_hook(p):
    global mqtt_publish; mqtt_publish = p
def set_db_connection_for_extn(c):
    global db_connection; db_connection = c
)PY";

// Default custom_store.py: the two hooks the host calls, both doing nothing.
constexpr const char* kPlainStore = R"PY(
def on_message_received_hook(record): pass
def on_message_sent_hook(record): pass
)PY";

// One ring buffer of the last 500 formatted log lines, attached to the shared logger on the first
// call only. The function-local static makes every later call return the same sink. The "%l %v"
// pattern puts the level name first, which errors() relies on.
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink() {
    static auto sink = [] {
        auto s = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
        s->set_pattern("%l %v");
        base::logger_p->sinks().push_back(s);
        base::logger_p->set_level(spdlog::level::debug);
        return s;
    }();
    return sink;
}

class ExtHost : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so tmpl holds the created
        // folder's name once the call returns.
        std::string tmpl = (fs::temp_directory_path() / "lumora-exthost-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        write("testout.py", kTestOut);
        log_sink();
        // Marks how many log lines already exist, so errors() only reports what was logged after
        // this point.
        logged_before_ = log_sink()->last_formatted().size();
    }
    void TearDown() override { fs::remove_all(dir); }
    // A new empty folder, for tables of cases that each need their own files.
    void fresh() {
        // TearDown deletes the current folder first; SetUp then makes a new one with testout.py
        // and moves the log mark forward.
        TearDown();
        SetUp();
    }

    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any later start or load reads it.
        std::ofstream(dir / name) << text;
    }
    // Writes the files (custom_store and extension_globals default to plain ones), starts the
    // host on the folder and loads the two required files.
    void load(std::map<std::string, std::string> files) {
        // try_emplace keeps a file the caller supplied and only adds the plain default when that
        // name is absent.
        files.try_emplace("custom_store.py", kPlainStore);
        files.try_emplace("extension_globals.py", kGlobals);
        for (const auto& [name, text] : files) write(name, text);
        // start and load_extension_files return an optional error, empty on success.
        ASSERT_FALSE(exthost::start(dir).has_value());
        auto err = exthost::load_extension_files();
        // The streamed message is only evaluated when the assertion fails, so err is only
        // dereferenced when it holds an error.
        ASSERT_FALSE(err.has_value()) << err->message;
    }
    std::vector<std::string> out() const {
        std::vector<std::string> lines;
        // A missing out.txt gives an empty list, which the tests use to mean nothing was reported
        // yet.
        std::ifstream in(dir / "out.txt");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // ERROR lines logged since the test began.
    std::string errors() const {
        auto all = log_sink()->last_formatted();
        std::string text;
        // Lines are kept only when they begin with "error ", the level name written by the "%l %v"
        // pattern.
        for (std::size_t i = std::min(logged_before_, all.size()); i < all.size(); ++i)
            if (all[i].rfind("error ", 0) == 0) text += all[i];
        return text;
    }

private:
    std::size_t logged_before_ = 0;
};

// ---- loading ---------------------------------------------------------------------------

TEST_F(ExtHost, RequiredFilesMissingOrFailingStopTheStartWithTheirName) {
    // Each case gives only some of the required files, or broken ones. The expected text must
    // appear both in the returned error and in the error log.
    struct Case {
        std::map<std::string, std::string> files;
        std::string expect;  // in the error text
    } cases[] = {
        {{{"extension_globals.py", kGlobals}}, "custom_store.py is missing"},
        {{{"custom_store.py", kPlainStore}}, "extension_globals.py is missing"},
        {{{"custom_store.py", "raise RuntimeError('store broken')\n"},
          {"extension_globals.py", kGlobals}},
         "RuntimeError: store broken"},
        {{{"custom_store.py", kPlainStore}, {"extension_globals.py", "def f(:\n"}}, "SyntaxError"},
        {{{"custom_store.py", "import no_such_module_here\n"}, {"extension_globals.py", kGlobals}},
         "No module named 'no_such_module_here'"},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, so files from the previous case cannot satisfy or break
        // this one.
        fresh();
        for (const auto& [name, text] : c.files) write(name, text);
        // start succeeds even when required files are missing or broken; the failure only shows at
        // load_extension_files.
        ASSERT_FALSE(exthost::start(dir).has_value());
        auto err = exthost::load_extension_files();
        ASSERT_TRUE(err.has_value()) << c.expect;
        EXPECT_NE(err->message.find(c.expect), std::string::npos) << err->message;
        EXPECT_NE(errors().find(c.expect), std::string::npos);
    }
}

TEST_F(ExtHost, MissingFolderIsAnError) {
    // A folder that does not exist fails at start, and the error names the path.
    auto err = exthost::start(dir / "nowhere");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->message.find("nowhere"), std::string::npos);
}

TEST_F(ExtHost, FolderComesFirstOnTheIsolatedPathAndShadowsNothingElse) {
    // A module in the current directory must not be importable (isolated interpreter).
    std::ofstream(fs::current_path() / "lumora_cwd_probe.py") << "X = 1\n";
    // The extension reports the first sys.path entry, the interpreter path, the isolated flag and
    // whether the probe module from the working directory can be found.
    load({{"custom_store.py", R"PY(
import sys, testout, importlib.util
testout.out([sys.path[0], sys.executable, sys.flags.isolated,
             importlib.util.find_spec('lumora_cwd_probe') is None])
def on_message_received_hook(r): pass
def on_message_sent_hook(r): pass
)PY"}});
    // The probe file is deleted as soon as loading is done, so it does not stay in the working
    // directory.
    fs::remove(fs::current_path() / "lumora_cwd_probe.py");
    ASSERT_EQ(out().size(), 1u);
    // The expected line says the extension folder comes first on the path, the flag is 1 and the
    // probe is not importable.
    EXPECT_EQ(out()[0], "[\"" + fs::absolute(dir).string() + "\", \"/usr/bin/python3\", 1, true]");
}

TEST_F(ExtHost, StartingAgainOnTheSameFolderKeepsWhatIsLoaded) {
    load({{"custom_store.py",
           "import testout\ntestout.out('loaded')\n" + std::string(kPlainStore)}});
    // start is called again on the folder that is already loaded, then a hook is called and the
    // files are loaded a second time.
    ASSERT_FALSE(exthost::start(dir).has_value());
    EXPECT_TRUE(exthost::call_on_message_received({"c", "t", "m", 0, ""}));
    ASSERT_FALSE(exthost::load_extension_files().has_value());
    // One "loaded" line shows that custom_store.py was imported only once across both starts and
    // both loads.
    EXPECT_EQ(out(), std::vector<std::string>{"loaded"});  // imported once
}

TEST_F(ExtHost, ModulesOfAnEarlierFolderAreForgotten) {
    load(
        {{"custom_store.py", "import testout\ntestout.out('first')\n" + std::string(kPlainStore)}});
    fs::path first = dir;
    // SetUp is called without TearDown, so the first folder stays on disk while a second one with
    // the same module names is loaded.
    SetUp();  // a new folder with the same module names; the first is removed below
    load({{"custom_store.py",
           "import testout\ntestout.out('second')\n" + std::string(kPlainStore)}});
    // Only "second" is written, so the first folder's cached modules were not reused; the first
    // folder is then removed by hand.
    EXPECT_EQ(out(), std::vector<std::string>{"second"});
    fs::remove_all(first);
}

TEST_F(ExtHost, ShippedDefaultFilesLoadAndDoNothing) {
    // LUMORA_DEFAULT_EXTENSIONS is a folder of shipped extension files, copied in so they are
    // loaded exactly as shipped.
    for (const auto& entry : fs::directory_iterator(LUMORA_DEFAULT_EXTENSIONS))
        fs::copy_file(entry.path(), dir / entry.path().filename());
    ASSERT_FALSE(exthost::start(dir).has_value());
    ASSERT_FALSE(exthost::load_extension_files().has_value());
    ASSERT_FALSE(exthost::load_custom_ui_server().has_value());
    EXPECT_TRUE(exthost::set_mqtt_publish_hook([](const exthost::PublishRequest&) { return 1; }));
    EXPECT_TRUE(exthost::call_on_message_received({"c1", "t", "m", 1.0, ""}));
    EXPECT_TRUE(exthost::call_on_message_sent({"c1", "t", 1, 0, 1, "m", 1.0, ""}));
    auto schedules = exthost::get_custom_schedules();
    ASSERT_TRUE(schedules.ok()) << schedules.error();
    EXPECT_FALSE(schedules->enabled);
    auto urls = exthost::get_custom_urls();
    ASSERT_TRUE(urls.ok()) << urls.error();
    EXPECT_TRUE(urls->paths.empty());
    EXPECT_FALSE(urls->url_redirect.has_value());
    // The shipped authentication file loads, but its custom_authenticate refuses everyone.
    ASSERT_TRUE(exthost::load_custom_authentication(dir / "custom_authentication.py"));
    EXPECT_EQ(exthost::call_custom_authenticate({"u", "p", "c", "127.0.0.1"}),
              exthost::AuthVerdict::refused);
    // None of these calls may log an error.
    EXPECT_EQ(errors(), "");
}

// ---- message hooks -------------------------------------------------------------------------

TEST_F(ExtHost, HooksGetTheirRecordsAndAFailureOnlyCostsThatCall) {
    load({{"custom_store.py", R"PY(
import testout
def on_message_received_hook(record):
    if record['message'] == 'boom':
        raise ValueError('cannot store ' + record['topic'])
    testout.out(record)
def on_message_sent_hook(record):
    testout.out(record)
)PY"}});
    // The received record has sender, topic, message, timestamp and datetime; the sent record also
    // has sent_packetid, retain and qos.
    EXPECT_TRUE(exthost::call_on_message_received(
        {"pub-1", "a/b", "hello", 1700000000, "2023-11-14 22:13:20"}));
    // The hook raises for "boom", so this call alone returns false and writes nothing; the calls
    // before and after still work.
    EXPECT_FALSE(exthost::call_on_message_received({"pub-1", "x/y", "boom", 1700000001, ""}));
    EXPECT_TRUE(
        exthost::call_on_message_sent({"sub-2", "a/b", 7, 1, 2, "b'\\xff'", 1700000002.5, "dt"}));
    EXPECT_EQ(
        out(),
        (std::vector<std::string>{
            R"({"sender": "pub-1", "topic": "a/b", "message": "hello", "timestamp": 1700000000, "datetime": "2023-11-14 22:13:20"})",
            R"({"sender": "sub-2", "topic": "a/b", "sent_packetid": 7, "retain": 1, "qos": 2, "message": "b'\\xff'", "timestamp": 1700000002.5, "datetime": "dt"})",
        }));
    std::string err = errors();
    EXPECT_NE(err.find("on_message_received_hook: ValueError: cannot store x/y"), std::string::npos)
        << err;
    EXPECT_NE(err.find("custom_store.py:5 in on_message_received_hook"), std::string::npos) << err;
}

TEST_F(ExtHost, MissingHookOrWrongArgumentsIsALoggedFailure) {
    load({{"custom_store.py", "def on_message_sent_hook():\n    pass\n"}});
    // With no on_message_received_hook defined, the lookup fails with an AttributeError. The sent
    // hook takes no argument, so calling it with the record gives a TypeError; both return false.
    EXPECT_FALSE(exthost::call_on_message_received({"c", "t", "m", 0, ""}));
    EXPECT_FALSE(exthost::call_on_message_sent({"c", "t", 1, 0, 0, "m", 0, ""}));
    std::string err = errors();
    EXPECT_NE(err.find("has no attribute 'on_message_received_hook'"), std::string::npos) << err;
    EXPECT_NE(err.find("TypeError"), std::string::npos) << err;
}

TEST_F(ExtHost, HookDatetimeIsLocalTimeWithMicrosecondsOnlyForAFraction) {
    // The expected text is the local time of the epoch, worked out here with localtime_r and
    // strftime the same way.
    std::time_t t = 0;
    std::tm tm{};
    localtime_r(&t, &tm);
    char expect[32];
    std::strftime(expect, sizeof expect, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(exthost::hook_datetime(0), expect);
    // Whole seconds have no fraction; 0.25 adds ".250000", six digits of microseconds.
    EXPECT_EQ(exthost::hook_datetime(0.25), std::string(expect) + ".250000");
}

TEST_F(ExtHost, ExtensionsThatRaiseBaseExceptionsAreContained) {
    // SystemExit and KeyboardInterrupt derive from BaseException rather than Exception; the host
    // must still catch them, log them and return false instead of ending the process.
    load({{"custom_store.py", R"PY(
import sys
def on_message_received_hook(record): sys.exit(3)
def on_message_sent_hook(record): raise KeyboardInterrupt()
)PY"}});
    EXPECT_FALSE(exthost::call_on_message_received({"c", "t", "m", 0, ""}));
    EXPECT_FALSE(exthost::call_on_message_sent({"c", "t", 1, 0, 0, "m", 0, ""}));
    EXPECT_NE(errors().find("SystemExit"), std::string::npos);
    EXPECT_NE(errors().find("KeyboardInterrupt"), std::string::npos);
}

TEST_F(ExtHost, AHookBlockedOnOneThreadLetsOtherThreadsCallIn) {
    // The received hook writes "waiting", then blocks on a threading.Event for up to 20 seconds;
    // the sent hook sets that event.
    load({{"custom_store.py", R"PY(
import threading, testout
released = threading.Event()
def on_message_received_hook(record):
    testout.out('waiting')
    testout.out('released' if released.wait(20) else 'timed out')
def on_message_sent_hook(record):
    released.set()
)PY"},
          {"auth.py", "def custom_authenticate(u, p, c, ip):\n    return True\n"}});
    ASSERT_TRUE(exthost::load_custom_authentication(dir / "auth.py"));
    bool received = false;
    std::thread blocked([&] {
        received = exthost::call_on_message_received({"c", "t", "m", 0, ""});
    });
    // Polls for up to 1000 × 10 ms = 10 s until the blocked hook has written "waiting".
    for (int i = 0; i < 1000 && out().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(out(), std::vector<std::string>{"waiting"});
    // While the first thread is blocked inside Python, an authentication call and then the sent
    // hook must still get in; otherwise the event is never set.
    EXPECT_EQ(exthost::call_custom_authenticate({"u", "p", "c", "ip"}),
              exthost::AuthVerdict::accepted);
    EXPECT_TRUE(exthost::call_on_message_sent({"c", "t", 1, 0, 0, "m", 0, ""}));
    blocked.join();
    EXPECT_TRUE(received);
    // "released" rather than "timed out" shows the sent hook's set() reached the waiting hook.
    EXPECT_EQ(out(), (std::vector<std::string>{"waiting", "released"}));
}

TEST_F(ExtHost, ConcurrentCallsFromManyThreadsAllArrive) {
    load({{"custom_store.py", R"PY(
import threading
count = 0
lock = threading.Lock()
def on_message_received_hook(record):
    global count
    with lock:
        count += 1
def on_message_sent_hook(record):
    import testout
    testout.out(str(count))
)PY"}});
    std::vector<std::thread> threads;
    // Four threads × 200 calls = 800 received hooks, counted under a Python lock.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) exthost::call_on_message_received({"c", "t", "m", 0, ""});
        });
    for (auto& t : threads) t.join();
    // The sent hook writes the count once all threads have joined, so it must be exactly "800".
    exthost::call_on_message_sent({"c", "t", 1, 0, 0, "m", 0, ""});
    EXPECT_EQ(out(), std::vector<std::string>{"800"});
}

// ---- custom authentication ---------------------------------------------------------------

TEST_F(ExtHost, CustomAuthenticateAcceptsOnlyAResultEqualToTrue) {
    // The extension logs its four arguments, raises for "raise", and gets a KeyError for any
    // username not in RESULTS.
    load({{"auth.py", R"PY(
import testout
RESULTS = {'one': 1, 'true': True, 'float': 1.0, 'yes': 'yes', 'none': None, 'zero': 0,
           'two': 2, 'false': False, 'list': [1]}
def custom_authenticate(username, password, clientid, ipaddress):
    testout.out([username, password, clientid, ipaddress])
    if username == 'raise':
        raise PermissionError('backend down')
    return RESULTS[username]
)PY"}});
    ASSERT_TRUE(exthost::load_custom_authentication(dir / "auth.py"));
    using V = exthost::AuthVerdict;
    // Only results equal to True are accepted: 1, True and 1.0. 'yes', None, 0, 2, False and [1]
    // are refused, and an exception gives failed rather than refused.
    std::pair<const char*, V> cases[] = {
        {"one", V::accepted}, {"true", V::accepted}, {"float", V::accepted}, {"yes", V::refused},
        {"none", V::refused}, {"zero", V::refused},  {"two", V::refused},    {"false", V::refused},
        {"list", V::refused}, {"raise", V::failed},  {"unknown", V::failed},
    };
    for (auto [user, verdict] : cases)
        EXPECT_EQ(exthost::call_custom_authenticate({user, "pw", "cid", "10.0.0.1"}), verdict)
            << user;
    // The arguments reach Python in the order username, password, clientid, ipaddress.
    EXPECT_EQ(out()[0], R"(["one", "pw", "cid", "10.0.0.1"])");
    EXPECT_NE(errors().find("PermissionError: backend down"), std::string::npos);
    EXPECT_NE(errors().find("KeyError: 'unknown'"), std::string::npos);
}

TEST_F(ExtHost, AnAuthenticationFileThatCannotRunFailsEveryCall) {
    load({{"broken.py",
           "raise ImportError('no driver')\ndef custom_authenticate(*a):\n    return True\n"},
          {"empty.py", "X = 1\n"}});
    struct Case {
        fs::path file;
        bool runs;
        std::string logged;
    } cases[] = {
        {dir / "broken.py", false, "ImportError: no driver"},
        {dir / "absent.py", false, "No such file or directory"},
        {dir / "empty.py", true, "defines no custom_authenticate"},
    };
    // Each load replaces the previous authentication file. Even empty.py, which runs, fails every
    // call, because it defines no custom_authenticate.
    for (const auto& c : cases) {
        EXPECT_EQ(exthost::load_custom_authentication(c.file), c.runs) << c.file;
        EXPECT_EQ(exthost::call_custom_authenticate({"u", "p", "c", "ip"}),
                  exthost::AuthVerdict::failed);
        EXPECT_NE(errors().find(c.logged), std::string::npos) << errors();
    }
}

// ---- scheduled jobs ------------------------------------------------------------------------

TEST_F(ExtHost, CustomSchedulesDescribeTheirJobs) {
    // Schedules are built with lumora's every(n).seconds or .hours, every().day.at(...), and the
    // shortcuts every_seconds, every_hours and daily_at.
    load({{"custom_scheduler.py", R"PY(
import lumora, testout
def tick(): testout.out('tick')
def boom(): raise RuntimeError('job failed')
def custom_schedules():
    return True, [
        {'time': lumora.every(10).seconds, 'job': tick},
        {'time': lumora.every(2).hours, 'job': tick},
        {'time': lumora.every().day.at('06:30'), 'job': tick},
        {'time': lumora.every_seconds(5), 'job': boom},
        {'time': lumora.daily_at('23:59:30'), 'job': tick},
        {'time': lumora.every_hours(1), 'job': tick},
    ]
)PY"}});
    auto s = exthost::get_custom_schedules();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(s->enabled);
    using K = exthost::JobSchedule::Kind;
    struct Want {
        K kind;
        int interval;
        std::string at;
        std::string shown;
    } want[] = {
        {K::every_seconds, 10, "", "Every 10 seconds"},
        {K::every_hours, 2, "", "Every 2 hours"},
        {K::daily_at, 1, "06:30", "Every day at 06:30"},
        {K::every_seconds, 5, "", "Every 5 seconds"},
        {K::daily_at, 1, "23:59:30", "Every day at 23:59:30"},
        {K::every_hours, 1, "", "Every 1 hours"},
    };
    ASSERT_EQ(s->jobs.size(), std::size(want));
    for (std::size_t i = 0; i < s->jobs.size(); ++i) {
        const auto& job = s->jobs[i];
        EXPECT_EQ(job.schedule.kind, want[i].kind) << i;
        EXPECT_EQ(job.schedule.interval, want[i].interval) << i;
        EXPECT_EQ(job.schedule.time_of_day, want[i].at) << i;
        // The description contains the item's 'time' shown in words, such as "Every 10 seconds".
        EXPECT_NE(job.description.find("'time': " + want[i].shown), std::string::npos)
            << job.description;
    }
    s->jobs[0].run();
    // Job 3 runs boom, whose RuntimeError is caught and logged by run(); only job 0's "tick"
    // reaches the output.
    s->jobs[3].run();  // raises inside: logged, not thrown
    EXPECT_EQ(out(), std::vector<std::string>{"tick"});
    EXPECT_NE(errors().find("RuntimeError: job failed"), std::string::npos);

    // Added to the job scheduler, they run when due. The clock starts at 10:20:00 so that
    // no hourly or daily job falls due within the 11 seconds the test advances.
    std::tm start{};
    // tm_year counts years since 1900 and tm_mon starts at 0; tm_isdst = -1 leaves daylight saving
    // to be worked out from the date.
    start.tm_year = 2025 - 1900;
    start.tm_mon = 2;
    start.tm_mday = 7;
    start.tm_hour = 10;
    start.tm_min = 20;
    start.tm_isdst = -1;
    // The ManualClock is set as the shared clock, so the scheduler sees time move only when
    // advance is called.
    auto clock = std::make_shared<base::ManualClock>(base::from_local_tm(start));
    base::set_clock(clock);
    base::JobScheduler scheduler;
    for (const auto& job : s->jobs) exthost::add_to_scheduler(scheduler, job);
    EXPECT_EQ(scheduler.size(), s->jobs.size());
    // After 11 s, the 10-second tick job and the 5-second boom job are due. Of those, only tick
    // writes, so the output gains one "tick" after the one from the direct run above.
    clock->advance(11s);
    scheduler.run_pending();
    // Passing nullptr drops the ManualClock from the process-wide setting made by set_clock(clock)
    // above.
    base::set_clock(nullptr);
    EXPECT_EQ(out(), (std::vector<std::string>{"tick", "tick"}));
}

// Each body makes the whole result unusable, and the error text explains why: a zero interval, an
// hour out of range, a count given to day, a reply that is not (enabled, jobs), a jobs value that
// is not a list, or an exception.
TEST_F(ExtHost, CustomSchedulesThatCannotBeUsedAreErrors) {
    struct Case {
        std::string body;
        std::string expect;
    } cases[] = {
        {"return True, [{'time': lumora.every(0).seconds, 'job': f}]", "at least 1"},
        {"return True, [{'time': lumora.every().day.at('25:00'), 'job': f}]", "HH:MM"},
        {"return True, [{'time': lumora.every(2).day, 'job': f}]", "every().day"},
        {"return True", "must return (enabled, jobs)"},
        {"return True, {'time': 1}", "must be a list"},
        {"raise OSError('no config')", "OSError: no config"},
    };
    for (const auto& c : cases) {
        fresh();
        load({{"custom_scheduler.py",
               "import lumora\ndef f(): pass\ndef custom_schedules():\n    " + c.body + "\n"}});
        auto s = exthost::get_custom_schedules();
        ASSERT_FALSE(s.ok()) << c.body;
        EXPECT_NE(s.error().find(c.expect), std::string::npos) << s.error();
    }
    fresh();
    // Loading with only the required files, without custom_scheduler.py, must give an error naming
    // the missing file.
    load({});
    auto missing = exthost::get_custom_schedules();
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("custom_scheduler.py is missing"), std::string::npos);
}

// An item that cannot be used is left out and said; the good items around it are kept.
TEST_F(ExtHost, CustomScheduleItemsThatCannotBeUsedAreSkippedOneByOne) {
    struct Case {
        std::string item;
        std::string expect;
    } cases[] = {
        {"{'time': lumora.every(3), 'job': f}", "incomplete"},
        {"{'time': lumora.every().day, 'job': f}", "incomplete"},
        {"{'job': f}", "needs both 'time' and 'job'"},
        {"{'time': lumora.every(1).hours}", "needs both 'time' and 'job'"},
        {"{'time': lumora.every(1).hours, 'job': 5}", "not callable"},
        {"{'time': '10:00', 'job': f}", "not a lumora schedule"},
        {"'every minute'", "is not a dict"},
    };
    for (const auto& c : cases) {
        fresh();
        // The bad item sits between two good ones, at index 1 of the list, which is why "job 1" is
        // expected in the skip message.
        load({{"custom_scheduler.py",
               "import lumora\ndef f(): pass\ndef custom_schedules():\n    return True, ["
               "{'time': lumora.every(5).seconds, 'job': f}, " +
                   c.item + ", {'time': lumora.every(7).seconds, 'job': f}]\n"}});
        auto s = exthost::get_custom_schedules();
        ASSERT_TRUE(s.ok()) << c.item << ": " << s.error();
        ASSERT_EQ(s->jobs.size(), 2u) << c.item;
        // The kept jobs come back in their list order, with intervals 5 and 7.
        EXPECT_EQ(s->jobs[0].schedule.interval, 5);
        EXPECT_EQ(s->jobs[1].schedule.interval, 7);
        ASSERT_EQ(s->skipped.size(), 1u) << c.item;
        EXPECT_NE(s->skipped[0].find(c.expect), std::string::npos) << s->skipped[0];
        EXPECT_NE(s->skipped[0].find("job 1"), std::string::npos) << s->skipped[0];
    }
}

// ---- console routes ------------------------------------------------------------------------

TEST_F(ExtHost, CustomUrlsGiveRoutesAndTheirAnswers) {
    // The duplicate '/p' entry checks that only the first entry for a path answers. The handlers
    // return text, a dict, bytes, a list, or raise.
    load({{"custom_ui_server.py", R"PY(
def page(data): return 'mypage.html'
def info(data): return {'got': data, 'n': 1}
def raw(data): return b'\x00\x01'
def other(data): return [1, 2]
def fails(data): raise RuntimeError('page broken')
def custom_urls():
    return {'urls': [{'/p': page}, {'/info': info}, {'/raw': raw}, {'/other': other},
                     {'/fails': fails}, {'/p': info}],
            'URL_REDIRECT': '/p'}
)PY"}});
    auto urls = exthost::get_custom_urls();
    ASSERT_TRUE(urls.ok()) << urls.error();
    // Paths are listed in the order given, duplicates included.
    EXPECT_EQ(urls->paths,
              (std::vector<std::string>{"/p", "/info", "/raw", "/other", "/fails", "/p"}));
    EXPECT_EQ(urls->url_redirect, "/p");
    using K = exthost::UrlAnswer::Kind;
    struct Case {
        std::string path, data;
        K kind;
        std::string body;
    } cases[] = {
        {"/p", "{}", K::text, "mypage.html"},  // the first entry of a path answers
        {"/info", R"({"a": [1, "x"]})", K::json, R"({"got": {"a": [1, "x"]}, "n": 1})"},
        {"/info", "not json", K::json, R"({"got": {}, "n": 1})"},
        {"/raw", "{}", K::bytes, std::string("\0\1", 2)},
        {"/other", "{}", K::nothing, ""},
        {"/fails", "{}", K::nothing, ""},
        {"/absent", "{}", K::nothing, ""},
    };
    for (const auto& c : cases) {
        auto a = exthost::call_custom_url(c.path, c.data);
        EXPECT_EQ(a.kind, c.kind) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
    }
    EXPECT_NE(errors().find("RuntimeError: page broken"), std::string::npos);
}

TEST_F(ExtHost, CustomUrlsThatCannotBeUsedAreErrors) {
    // Each body breaks one rule of the reply: both keys are required, it must be a dict, each url
    // entry must map one path to a function, and URL_REDIRECT must be text or False.
    std::pair<std::string, std::string> cases[] = {
        {"return {'urls': []}", "no 'URL_REDIRECT'"},
        {"return {'URL_REDIRECT': False}", "no 'urls'"},
        {"return []", "must return a dict"},
        {"return {'urls': [{'/a': 1}], 'URL_REDIRECT': False}", "map a path text to a function"},
        {"return {'urls': [{'/a': f, '/b': f}], 'URL_REDIRECT': False}", "{path: function}"},
        {"return {'urls': [], 'URL_REDIRECT': 5}", "URL text"},
        {"raise KeyError('cfg')", "KeyError: 'cfg'"},
    };
    for (const auto& [body, expect] : cases) {
        fresh();
        load({{"custom_ui_server.py", "def f(d): pass\ndef custom_urls():\n    " + body + "\n"}});
        auto urls = exthost::get_custom_urls();
        ASSERT_FALSE(urls.ok()) << body;
        EXPECT_NE(urls.error().find(expect), std::string::npos) << urls.error();
    }
}

// ---- hand-over: publish command and live feed ----------------------------------------------

TEST_F(ExtHost, ThePublishCommandReachesTheBrokerObject) {
    // The positional arguments are username, clientid, topic, message, qos, then retain, packetid,
    // dup and a properties JSON text. A bytes message and a dict of properties must be refused in
    // Python.
    load({{"custom_store.py", R"PY(
import extension_globals as g, testout
def on_message_received_hook(r):
    testout.out([g.mqtt_publish('admin', 'dev-1', 'cmd/1', r['message'], 1),
                 g.mqtt_publish('admin', 'dev-1', 'cmd/1', 'm', 2, 1, 9, 1, '{"content_type": "x"}'),
                 g.mqtt_publish('admin', 'dev-1', 'cmd/1', b'bytes', 0),
                 g.mqtt_publish('admin', 'dev-1', 'cmd/1', 'm', 0, properties={'a': 1})])
def on_message_sent_hook(r): pass
)PY"}});
    std::vector<exthost::PublishRequest> seen;
    ASSERT_TRUE(
        exthost::set_mqtt_publish_hook([&](const exthost::PublishRequest& r) -> std::optional<int> {
            seen.push_back(r);
            if (r.message == "fail") return std::nullopt;
            return r.message == "offline" ? 0 : 1;
        }));
    exthost::call_on_message_received({"c", "t", "on", 0, ""});
    exthost::call_on_message_received({"c", "t", "offline", 0, ""});
    exthost::call_on_message_received({"c", "t", "fail", 0, ""});
    // Each line lists the four calls in order. The first depends on the message, the second always
    // gets 1, and the bytes and dict-properties calls get None.
    EXPECT_EQ(out(), (std::vector<std::string>{"[1, 1, null, null]", "[0, 1, null, null]",
                                               "[null, 1, null, null]"}));
    // 3 hook runs × 2 publishes that pass the checks = 6 requests; the two refused calls per run
    // never reach the C++ hook.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].username, "admin");
    EXPECT_EQ(seen[0].clientid, "dev-1");
    EXPECT_EQ(seen[0].topic_name, "cmd/1");
    EXPECT_EQ(seen[0].qos, 1);
    // retain defaults to 0, and properties are absent when none are given.
    EXPECT_EQ(seen[0].retain, 0);
    EXPECT_FALSE(seen[0].properties.has_value());
    EXPECT_EQ(seen[1].retain, 1);
    EXPECT_EQ(seen[1].packetid, 9);
    EXPECT_EQ(seen[1].dup, 1);
    EXPECT_EQ(seen[1].properties, R"({"content_type": "x"})");
    EXPECT_NE(errors().find("message has to be a string"), std::string::npos);
    EXPECT_NE(errors().find("properties have to be a JSON string"), std::string::npos);
}

TEST_F(ExtHost, HandOverFailuresAreLoggedAndReported) {
    // The only setter raises, so the hand-over returns false and is logged; the UI setter is not
    // defined at all, which gives an AttributeError.
    load({{"extension_globals.py",
           "def set_mqtt_publish_hook(p):\n    raise ValueError('refused')\n"}});
    EXPECT_FALSE(exthost::set_mqtt_publish_hook([](const exthost::PublishRequest&) { return 1; }));
    EXPECT_FALSE(exthost::set_ui_websocket_object(nullptr));
    EXPECT_NE(errors().find("set_mqtt_publish_hook: ValueError: refused"), std::string::npos);
    EXPECT_NE(errors().find("has no attribute 'set_ui_websocket_object_for_extn'"),
              std::string::npos);
}

// A live feed that records what it is sent. The mutex guards sent, and "break" throws before
// locking so that a C++ exception reaches the extension.
struct FakeFeed : exthost::LiveFeed {
    std::mutex m;
    std::vector<std::string> sent;
    void send_message_to_all(const std::string& text) override {
        if (text == "break") throw std::runtime_error("browser gone");
        std::lock_guard l(m);
        sent.push_back("all:" + text);
    }
    void send_message(std::int64_t id, const std::string& text) override {
        std::lock_guard l(m);
        sent.push_back(std::to_string(id) + ":" + text);
    }
    std::vector<exthost::LiveFeedClient> clients() const override {
        // One client with id 4, which Python sees as a dict with id and address.
        return {{4, "127.0.0.1:5000"}};
    }
};

TEST_F(ExtHost, TheLiveFeedSendsTextAndRefusesWhatIsNotText) {
    // send_message accepts the client dict or a bare id. Bytes are decoded as UTF-8, while invalid
    // UTF-8 and an int are logged and not raised. The C++ exception arrives as a RuntimeError
    // carrying its text.
    load({{"custom_store.py", R"PY(
import extension_globals as g, testout
def on_message_received_hook(r):
    s = g.ui_websocket
    testout.out(s.clients())
    s.send_message_to_all('hello')
    s.send_message(s.clients()[0], 'to one'.encode())
    s.send_message(4, 'by id')
    s.send_message_to_all(b'\xff\xfe')
    s.send_message_to_all(12)
    try:
        s.send_message_to_all('break')
    except RuntimeError as e:
        testout.out(str(e))
def on_message_sent_hook(r): pass
)PY"}});
    auto feed = std::make_shared<FakeFeed>();
    ASSERT_TRUE(exthost::set_ui_websocket_object(feed));
    EXPECT_TRUE(exthost::call_on_message_received({"c", "t", "m", 0, ""}));
    // Only the three valid sends reach the feed.
    EXPECT_EQ(feed->sent, (std::vector<std::string>{"all:hello", "4:to one", "4:by id"}));
    EXPECT_EQ(out(), (std::vector<std::string>{R"([{"id": 4, "address": "127.0.0.1:5000"}])",
                                               "browser gone"}));
    EXPECT_NE(errors().find("UI WS: Cannot send message, message is not valid UTF-8"),
              std::string::npos);
    EXPECT_NE(errors().find("UI WS: Cannot send message, message has to be a string or bytes and "
                            "NOT <class 'int'>"),
              std::string::npos);
}

// ---- hand-over: database handles -----------------------------------------------------------

TEST_F(ExtHost, TheSqliteWorkerHandleRunsStatementsInOrder) {
    // select is lazy, so an unread select queues nothing. A failing select gives an empty list,
    // and an argument that cannot be bound raises TypeError. The column n is REAL, so the inserted
    // 2 reads back as 2.0.
    load({{"custom_store.py", R"PY(
import extension_globals as g, testout
def on_message_received_hook(r):
    db = g.db_connection
    db.execute("CREATE TABLE IF NOT EXISTS m (sender TEXT, topic TEXT, payload BLOB, n REAL)")
    db.execute("INSERT INTO m VALUES (?, ?, ?, ?)", [r['sender'], r['topic'], b'\x00\x01', 1.5])
    db.executemany("INSERT INTO m VALUES (?, ?, ?, ?)", [('a', 't1', None, 2), ('b', 't2', 'x', None)])
    db.commit()
    unread = db.select("SELECT count(*) FROM m")   # never read: queues nothing
    testout.out(repr([db.kind, db.database, list(db.select("SELECT * FROM m ORDER BY rowid"))]))
    testout.out(repr(list(db.select("SELECT * FROM no_such_table"))))
    try:
        db.execute("SELECT ?", [object()])
    except TypeError as e:
        testout.out('TypeError')
def on_message_sent_hook(r): pass
)PY"}});
    // A SQLite worker on its own thread; wait_ready returns empty text once the database is open.
    auto worker = std::make_shared<datastore::MultiThread>((dir / "ext.db").string());
    ASSERT_EQ(worker->wait_ready(), "");
    // "ext.db" is the name the extension sees as db.database.
    ASSERT_TRUE(exthost::set_db_connection(worker, "ext.db"));
    ASSERT_TRUE(exthost::call_on_message_received({"dev", "a/b", "m", 0, ""}));
    EXPECT_EQ(out(),
              (std::vector<std::string>{"['SQLITE', 'ext.db', [['dev', 'a/b', b'\\x00\\x01', 1.5], "
                                        "['a', 't1', None, 2.0], ['b', 't2', 'x', None]]]",
                                        "[]", "TypeError"}));
    // The rows are committed: another connection sees them.
    auto check = datastore::db::open_sqlite((dir / "ext.db").string());
    EXPECT_EQ(check->query("SELECT count(*) FROM m").rows.at(0).integer(0), 3);
}

// execute on the connection returns the row count (2 for the two-row insert), and rowcount agrees.
// A cursor keeps its own results when the connection runs another query. fetchone gives None once
// rows run out, and a SQL error arrives as RuntimeError.
TEST_F(ExtHost, TheConnectionHandleExecutesAndFetches) {
    load({{"custom_store.py", R"PY(
import extension_globals as g, testout
def on_message_received_hook(r):
    c = g.db_connection
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
    testout.out(repr([c.execute("INSERT INTO t (name) VALUES (?), (?)", ('x', 'y')), c.rowcount]))
    cur = c.cursor()
    cur.execute("SELECT id, name FROM t WHERE id > ? ORDER BY id", [0])
    c.execute("SELECT name FROM t WHERE id = ?", [2])
    testout.out(repr([cur.description[1][0], cur.fetchone(), cur.fetchall(), cur.fetchone(),
                      c.fetchall(), c.kind, c.database]))
    try:
        c.execute("SELEC nonsense")
    except RuntimeError as e:
        testout.out('RuntimeError ' + ('syntax' in str(e)).__repr__())
def on_message_sent_hook(r): pass
)PY"}});
    std::shared_ptr<datastore::db::Connection> conn =
        datastore::db::open_sqlite((dir / "c.db").string());
    // The mutex is shared with any other code using conn; the host takes it around each statement.
    auto lock = std::make_shared<std::mutex>();
    ASSERT_TRUE(exthost::set_db_connection(conn, "c.db", lock)) << errors();
    ASSERT_TRUE(exthost::call_on_message_received({"dev", "a/b", "m", 0, ""}));
    EXPECT_EQ(out(),
              (std::vector<std::string>{
                  "[2, 2]", "['name', (1, 'x'), [(2, 'y')], None, [('y',)], 'SQLITE', 'c.db']",
                  "RuntimeError True"}));
}

TEST_F(ExtHost, TheSharedConnectionLockIsHeldForEachStatement) {
    load({{"custom_store.py", R"PY(
import extension_globals as g, testout
def on_message_received_hook(r):
    g.db_connection.execute("SELECT 1")
    testout.out('ran')
def on_message_sent_hook(r): pass
)PY"}});
    std::shared_ptr<datastore::db::Connection> conn =
        datastore::db::open_sqlite((dir / "l.db").string());
    auto lock = std::make_shared<std::mutex>();
    ASSERT_TRUE(exthost::set_db_connection(conn, "l.db", lock));
    // The test holds the lock itself, so the extension's execute must wait.
    std::unique_lock held(*lock);  // another user of the shared connection
    std::thread ext([] { exthost::call_on_message_received({"c", "t", "m", 0, ""}); });
    std::this_thread::sleep_for(200ms);
    // After 200 ms nothing is written, so the statement is still waiting for the lock.
    EXPECT_TRUE(out().empty());
    // While the extension waits for the lock, the GIL is free for other calls.
    EXPECT_TRUE(exthost::call_on_message_sent({"c", "t", 1, 0, 0, "m", 0, ""}));
    // Releasing the lock lets the waiting statement run and the extension write "ran".
    held.unlock();
    ext.join();
    EXPECT_EQ(out(), std::vector<std::string>{"ran"});
}

// The same handle on the test database servers, when they are there.
TEST_F(ExtHost, TheConnectionHandleWorksOnTheServerBackEnds) {
    struct Backend {
        const char* prefix;
        std::shared_ptr<datastore::db::Connection> (*open)(const datastore::db::ServerLogin&);
    } backends[] = {
        {"LUMORA_TEST_PG_",
         [](const datastore::db::ServerLogin& l) -> std::shared_ptr<datastore::db::Connection> {
             return datastore::db::open_postgres(l);
         }},
        {"LUMORA_TEST_MY_",
         [](const datastore::db::ServerLogin& l) -> std::shared_ptr<datastore::db::Connection> {
             return datastore::db::open_mysql(l);
         }},
    };
    int ran = 0;
    for (const auto& b : backends) {
        // Reads the backend's settings from the environment, such as LUMORA_TEST_PG_HOST; unset
        // values give the fallback or empty text.
        auto env = [&](const char* key, const char* fallback = nullptr) {
            const char* v = std::getenv((std::string(b.prefix) + key).c_str());
            return std::string(v ? v : (fallback ? fallback : ""));
        };
        // A backend with no HOST set is skipped, and only backends that ran are counted.
        if (env("HOST").empty()) continue;
        ++ran;
        fresh();
        // The process id and the run count make the table name unique, so parallel runs on one
        // server do not clash; it reaches the hook as the record's topic.
        std::string table =
            "lumora_t_ext_" + std::to_string(::getpid()) + "_" + std::to_string(ran);
        load({{"custom_store.py", R"PY(
import extension_globals as g, testout
def on_message_received_hook(r):
    c = g.db_connection
    t = r['topic']
    c.execute("CREATE TABLE " + t + " (id INTEGER, name VARCHAR(20))")
    try:
        c.execute("INSERT INTO " + t + " VALUES (?, ?)", [1, "it's"])
        c.execute("SELECT name FROM " + t + " WHERE id = ?", [1])
        testout.out(repr([c.kind, c.fetchall()]))
    finally:
        c.execute("DROP TABLE " + t)
def on_message_sent_hook(r): pass
)PY"}});
        datastore::db::ServerLogin login{env("HOST"), std::stoi(env("PORT")), env("USER"),
                                         env("PASSWORD"), env("DB", "app")};
        auto conn = b.open(login);
        ASSERT_TRUE(exthost::set_db_connection(conn, login.database));
        ASSERT_TRUE(exthost::call_on_message_received({"c", table, "m", 0, ""})) << errors();
        std::string kind = std::string(datastore::db::dialect_name(conn->dialect()));
        // The "?" placeholders must work on both servers, and the quote in "it's" must survive the
        // round trip.
        EXPECT_EQ(out(), std::vector<std::string>{"['" + kind + "', [(\"it's\",)]]"});
    }
    // The test is only skipped when neither server is configured.
    if (ran == 0)
        GTEST_SKIP() << "no test database server (LUMORA_TEST_PG_HOST / LUMORA_TEST_MY_HOST unset)";
}

}  // namespace

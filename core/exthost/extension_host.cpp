// The extension host: interpreter set-up, loading of the extension files and every call the
// system makes into them. See extension_host.h for the contract.

#include <pybind11/stl.h>

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <unordered_map>

#include "base/job_scheduler.h"
#include "base/logging.h"
#include "exthost/ext_python.h"

// The macro registers lumora as a built-in module during static initialisation, so the import in
// start finds it. Its body fills the module on first import.
PYBIND11_EMBEDDED_MODULE(lumora, m) {
    exthost::define_builtin_module(m);
}

namespace exthost {
namespace detail {
namespace {

// Helpers that are simplest in Python itself; they live in the module lumora._host.
constexpr const char* kHostSource = R"PY(
import importlib, os, sys, traceback, types

_dir = None

def set_dir(path):
    global _dir
    path = os.path.abspath(path)
    if _dir is not None and _dir != path:
        # Forget what came from the previous folder, so its modules do not shadow the new ones.
        for name, mod in list(sys.modules.items()):
            f = getattr(mod, '__file__', None)
            if f and os.path.dirname(os.path.abspath(f)) == _dir:
                del sys.modules[name]
        while _dir in sys.path:
            sys.path.remove(_dir)
    while path in sys.path:
        sys.path.remove(path)
    sys.path.insert(0, path)
    _dir = path
    importlib.invalidate_caches()

class Missing(Exception):
    pass

def load(name):
    expected = os.path.join(_dir, name + '.py')
    if not os.path.isfile(expected):
        raise Missing(expected)
    mod = sys.modules.get(name)
    if mod is not None and os.path.abspath(getattr(mod, '__file__', '') or '') == expected:
        return mod        # already imported, for instance by another extension file
    sys.modules.pop(name, None)
    importlib.invalidate_caches()
    mod = importlib.import_module(name)
    found = os.path.abspath(getattr(mod, '__file__', '') or '')
    if found != expected:
        sys.modules.pop(name, None)
        raise ImportError('%s was found at %s instead of %s' % (name, found, expected))
    return mod

def run_file(path):
    with open(path, 'r', encoding='utf-8') as f:
        source = f.read()
    mod = types.ModuleType('custom_authentication')
    mod.__file__ = os.path.abspath(path)
    exec(compile(source, mod.__file__, 'exec'), mod.__dict__)
    return mod

def describe(etype, value, tb):
    lines = [l.strip() for l in ''.join(traceback.format_exception_only(etype, value)).splitlines()]
    lines = [l for l in lines if l]
    text = lines[-1] if lines else getattr(etype, '__name__', 'error')
    if isinstance(value, SyntaxError) and value.filename:
        text += ' (%s:%s)' % (os.path.basename(value.filename), value.lineno)
    frames = [f for f in (traceback.extract_tb(tb) if tb is not None else [])
              if not f.filename.startswith('<') and os.sep + 'importlib' + os.sep not in f.filename][-4:]
    if frames:
        text += ' [traceback: ' + ' <- '.join(
            '%s:%s in %s' % (os.path.basename(f.filename), f.lineno, f.name)
            for f in reversed(frames)) + ']'
    return text
)PY";

// Interpreter-side state. Every py::object here is touched only with the GIL held. The state
// is never destroyed: the interpreter lives as long as the process.
struct Host {
    // start_mutex serialises concurrent start calls. started is atomic because started() reads it
    // without that mutex and without the GIL.
    std::mutex start_mutex;
    std::atomic<bool> started{false};
    // The normalised absolute folder last passed to set_dir. It starts empty, so the first start
    // always counts as a change of folder.
    std::filesystem::path dir;
    // The lumora_host module object that holds the functions of kHostSource. It is not entered in
    // sys.modules.
    py::object helpers;
    // Each slot holds a loaded extension module. An empty py::object means not loaded, which
    // callers test before using the slot.
    py::object custom_store, extension_globals, custom_ui_server, custom_scheduler;
    py::object custom_auth;
    // Routes from the last successful get_custom_urls, replaced as a whole. call_custom_url
    // searches them in order, so the first entry for a path wins.
    std::vector<std::pair<std::string, py::object>> url_functions;
};

// The Host is heap-allocated and never freed, so no static destructor releases its py::objects at
// exit, possibly without the GIL or after finalisation.
Host& host() {
    static Host* h = new Host;
    return *h;
}

// Keeps a Python object alive from C++ code that may outlive any GIL scope (scheduled jobs);
// the reference is dropped under the GIL, or left alone once the interpreter is going away.
std::shared_ptr<py::object> keep(py::object o) {
    // The deleter decides at release time whether Python can still be touched. The shared_ptr may
    // be destroyed on a scheduler thread long after the Python object was kept.
    return std::shared_ptr<py::object>(new py::object(std::move(o)), [](py::object* p) {
        // Taking the GIL during or after finalisation is not possible, so that case leaves the
        // reference alone.
        if (Py_IsInitialized() && !_Py_IsFinalizing()) {
            py::gil_scoped_acquire gil;
            delete p;
        } else {
            // release() detaches the handle without a decref, so the delete below never touches a
            // dying interpreter. The Python object is left in place.
            p->release();
            delete p;
        }
    });
}

// Runs f with the GIL held; a Python exception or a C++ failure is logged and gives false.
template <class F>
bool guarded(std::string_view where, F&& f) {
    // This is checked before taking the GIL, because acquiring it with no interpreter is not
    // valid.
    if (!started()) {
        LOGP_ERROR("{}: the extension host is not started", where);
        return false;
    }
    py::gil_scoped_acquire gil;
    // py::error_already_set derives from std::exception, so its catch must come first to get the
    // Python description with its traceback.
    try {
        f();
        return true;
    } catch (py::error_already_set& e) {
        log_python_failure(where, e);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}: {}", where, e.what());
    }
    return false;
}

// Gives the __name__ of the object's type, for example "int" for 5 or "NoneType" for None, for use
// in error texts.
std::string type_name(const py::handle& o) {
    return py::str(py::type::of(o).attr("__name__")).cast<std::string>();
}

// Loads one required file into `slot`. With the GIL held.
StepResult load_into(const char* name, py::object& slot) {
    // A success returns nullopt. A failure leaves slot as it was and returns the logged Error, so
    // a failed reload keeps any module loaded before.
    auto& h = host();
    try {
        slot = h.helpers.attr("load")(name);
        return std::nullopt;
    } catch (py::error_already_set& e) {
        std::string file = (h.dir / (std::string(name) + ".py")).string();
        // e.matches compares the raised type with the helper's Missing class. That class is raised
        // only when the expected .py file does not exist in the folder.
        std::string text = e.matches(h.helpers.attr("Missing"))
                               ? fmt::format("Extension file {} is missing", file)
                               : fmt::format("Extension file {} cannot be loaded: {}", file,
                                             describe_python_failure(e));
        LOGP_ERROR("{}", text);
        return Error{text};
    }
}

// The started check again comes before the GIL is taken.
StepResult load_step(const char* name, py::object& slot) {
    if (!started())
        return Error{fmt::format(
            "Extension file {}.py cannot be loaded: the extension host is not started", name)};
    py::gil_scoped_acquire gil;
    return load_into(name, slot);
}

// Calls extension_globals.<function>(handle) once; with a fixed error layout for MySQL.
bool hand_over(const char* function, const std::function<py::object()>& make_handle,
               bool mysql = false) {
    // Each hand-over takes the GIL only for its own duration. The C++ side stores its service
    // before calling this, without the GIL.
    if (!started()) {
        LOGP_ERROR("{}: the extension host is not started", function);
        return false;
    }
    py::gil_scoped_acquire gil;
    auto& h = host();
    std::string failure;
    try {
        // extension_globals is loaded on demand if load_extension_files has not run. load_into has
        // already logged its own error, so this returns without a second log.
        if (!h.extension_globals && load_into("extension_globals", h.extension_globals))
            return false;
        // make_handle runs under the GIL and inside the try, so a failing cast is reported like a
        // Python failure.
        h.extension_globals.attr(function)(make_handle());
        return true;
    } catch (py::error_already_set& e) {
        failure = describe_python_failure(e);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Only the message layout differs for MySQL; the result is false in both cases.
    if (mysql)
        LOGP_ERROR("{}. Unable to set MySQL Connection Object in Custom Store", failure);
    else
        LOGP_ERROR("{}: {}", function, failure);
    return false;
}

// Inside a catch block: the Error (logged at ERROR) for the failure being handled. With the GIL.
Error logged_error(std::string_view where) {
    // The bare throw rethrows the exception currently being handled so it can be classified by
    // type. Outside a catch block it would call std::terminate.
    std::string text;
    try {
        throw;
    } catch (py::error_already_set& e) {
        text = fmt::format("{}: {}", where, describe_python_failure(e));
    } catch (const std::exception& e) {
        text = fmt::format("{}: {}", where, e.what());
    } catch (...) {
        text = fmt::format("{}: unknown failure", where);
    }
    LOGP_ERROR("{}", text);
    return Error{text};
}

py::object timestamp_value(double ts) {
    if (ts == static_cast<double>(static_cast<long long>(ts)))
        return py::int_(static_cast<long long>(ts));
    return py::float_(ts);
}

}  // namespace

// The same never-freed singleton pattern as host(), for the objects the built-in module reaches
// under Services::mutex.
Services& services() {
    static Services* s = new Services;
    return *s;
}

// The fallback to e.what() covers a describe helper that raises, and helpers not yet created
// before start.
std::string describe_python_failure(py::error_already_set& e) {
    try {
        return host().helpers.attr("describe")(e.type(), e.value(), e.trace()).cast<std::string>();
    } catch (...) {
        return e.what();
    }
}

void log_python_failure(std::string_view where, py::error_already_set& e) {
    LOGP_ERROR("{}: {}", where, describe_python_failure(e));
}

// The "replace" error handler turns each invalid UTF-8 sequence into U+FFFD instead of failing.
py::str to_text(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    // A null result means Python has set an exception, and error_already_set fetches it.
    if (!o) throw py::error_already_set();
    // reinterpret_steal takes over the new reference returned by the decode call without adding
    // another.
    return py::reinterpret_steal<py::str>(o);
}

}  // namespace detail

using namespace detail;

// ---- interpreter ---------------------------------------------------------------------------

StepResult start(const std::filesystem::path& extensions_dir) {
    // The lock covers both the one-time interpreter set-up and the folder switch.
    auto& h = host();
    std::lock_guard lock(h.start_mutex);
    std::error_code ec;
    // If absolute() fails, the path is used as given. lexically_normal removes "." and ".." parts
    // so equal folders compare equal.
    std::filesystem::path dir = std::filesystem::absolute(extensions_dir, ec).lexically_normal();
    if (ec) dir = extensions_dir;
    // For example, "/srv/ext/" normalises to a path with an empty filename; parent_path gives
    // "/srv/ext", the spelling compared with h.dir.
    if (!dir.has_filename()) dir = dir.parent_path();  // no trailing separator
    // The folder is checked before any interpreter work, so a missing folder leaves an already
    // started host on its previous folder.
    if (!std::filesystem::is_directory(dir, ec)) {
        std::string text = fmt::format("Extension folder {} is missing", dir.string());
        LOGP_ERROR("{}", text);
        return Error{text};
    }
    // The interpreter is created only once. Later calls only switch the extension folder below.
    if (!h.started) {
        try {
#if defined(__SANITIZE_ADDRESS__)
            // Python's own small-object allocator takes its arenas with mmap, which the leak
            // checker does not scan: whatever only Python objects point to (they all live
            // until the process ends) would be reported as leaked at exit. Plain malloc keeps
            // it all in sight.
            PyPreConfig preconfig;
            PyPreConfig_InitIsolatedConfig(&preconfig);
            preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
            Py_PreInitialize(&preconfig);
#endif
            PyConfig config;
            PyConfig_InitIsolatedConfig(&config);  // no cwd, no user site, no environment
            PyConfig_SetString(&config, &config.executable, L"/usr/bin/python3");
            PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3");
            config.write_bytecode = 0;  // the extension folder may be read-only
            // The final false keeps pybind11 from adding the program's directory to sys.path. Only
            // set_dir adds a folder.
            py::initialize_interpreter(&config, 0, nullptr, false);
            py::module_::import("lumora");  // registers the handle types before any hand-over
            // The helpers get a fresh module object, so extension code cannot import or replace
            // them through sys.modules.
            h.helpers = py::module_::import("types").attr("ModuleType")("lumora_host");
            py::exec(kHostSource, h.helpers.attr("__dict__"));
        } catch (const std::exception& e) {
            std::string text =
                fmt::format("The Python interpreter cannot be started: {}", e.what());
            LOGP_ERROR("{}", text);
            // A partly completed initialisation leaves this thread holding the GIL. It is released
            // so later gil_scoped_acquire calls do not block forever.
            if (Py_IsInitialized()) PyEval_SaveThread();
            return Error{text};
        }
        // started becomes true only once helpers exist, so guarded callers never reach half-built
        // state.
        h.started = true;
        // The starting thread gives up the GIL; every call takes it for its own time only.
        PyEval_SaveThread();
    }
    // This runs after the first start and after every later one. set_dir prepends the folder to
    // sys.path and evicts modules of the previous folder.
    py::gil_scoped_acquire gil;
    try {
        h.helpers.attr("set_dir")(dir.string());
        // The module objects from the old folder are dropped here under the GIL. Routes are
        // cleared too, so a stale function is never called.
        if (h.dir != dir) {  // another folder: what came from the old one is gone
            h.custom_store = h.extension_globals = h.custom_ui_server = h.custom_scheduler =
                py::object();
            h.custom_auth = py::object();
            h.url_functions.clear();
        }
        h.dir = dir;
    } catch (py::error_already_set& e) {
        std::string text = fmt::format("Extension folder {} cannot be used: {}", dir.string(),
                                       describe_python_failure(e));
        LOGP_ERROR("{}", text);
        return Error{text};
    }
    return std::nullopt;
}

// Reads the atomic flag with no lock and no GIL, which makes it usable from any thread.
bool started() {
    auto& h = host();
    return h.started;
}

std::filesystem::path extensions_dir() {
    return host().dir;
}

// custom_store is loaded first. If it fails, extension_globals is not attempted and the first
// error is returned.
StepResult load_extension_files() {
    if (auto err = load_step("custom_store", host().custom_store)) return err;
    return load_step("extension_globals", host().extension_globals);
}

StepResult load_custom_ui_server() {
    return load_step("custom_ui_server", host().custom_ui_server);
}

StepResult load_custom_scheduler() {
    return load_step("custom_scheduler", host().custom_scheduler);
}

// ---- hand-over -----------------------------------------------------------------------------

bool set_mqtt_publish_hook(PublishCommand command) {
    {
        // The command is stored under the services lock, which is released before hand_over takes
        // the GIL, following the rule of Services.
        std::lock_guard lock(services().mutex);
        services().publish = std::move(command);
    }
    // Python receives the module's private_publish function rather than the command itself. That
    // function reaches the command through services().
    return hand_over("set_mqtt_publish_hook",
                     [] { return py::module_::import("lumora").attr("private_publish"); });
}

bool set_ui_websocket_object(std::shared_ptr<LiveFeed> server) {
    {
        std::lock_guard lock(services().mutex);
        // The same order as for the publish hook: the service is stored first, then the module's
        // live_feed is handed over.
        services().live_feed = std::move(server);
    }
    return hand_over("set_ui_websocket_object_for_extn",
                     [] { return py::module_::import("lumora").attr("live_feed"); });
}

bool set_db_connection(std::shared_ptr<datastore::MultiThread> worker,
                       const std::string& database) {
    // A null worker is rejected before the GIL is taken, and nothing is handed to Python.
    if (!worker) {
        LOGP_ERROR("set_db_connection_for_extn: no SQLite worker");
        return false;
    }
    auto handle = std::make_shared<SqliteHandle>(SqliteHandle{std::move(worker), database});
    // The lambda captures handle by reference, which holds because hand_over calls it before
    // returning.
    return hand_over("set_db_connection_for_extn", [&] { return py::cast(handle); });
}

bool set_db_connection(std::shared_ptr<datastore::db::Connection> connection,
                       const std::string& database, std::shared_ptr<std::mutex> shared_lock) {
    if (!connection) {
        LOGP_ERROR("set_db_connection_for_extn: no database connection");
        return false;
    }
    // The dialect is read before connection is moved into the state below.
    const bool mysql = connection->dialect() == datastore::db::Dialect::mysql;
    auto state = std::make_shared<ConnectionState>();
    state->kind = std::string(datastore::db::dialect_name(connection->dialect()));
    state->database = database;
    // A caller-supplied lock is shared with other users of the connection. Without one, the handle
    // gets a fresh mutex of its own.
    state->lock = shared_lock ? std::move(shared_lock) : std::make_shared<std::mutex>();
    state->connection = std::move(connection);
    // The handle's own cursor points at the same ConnectionState, so every cursor of this
    // connection serialises on state->lock.
    auto handle = std::make_shared<ConnectionHandle>(
        ConnectionHandle{state, std::make_shared<Cursor>(Cursor{state, {}, 0, false})});
    return hand_over(
        "set_db_connection_for_extn", [&] { return py::cast(handle); }, mysql);
}

// ---- message hooks -----------------------------------------------------------------------

std::string hook_datetime(double timestamp) {
    // The cast truncates toward zero. For -1.25 it gives -1, which is greater than -1.25, so whole
    // becomes -2 and the fraction is 0.75.
    auto whole = static_cast<std::time_t>(timestamp);
    if (static_cast<double>(whole) > timestamp) --whole;  // floor for negative fractions
    std::tm tm{};
    // localtime_r formats in the process's local time zone and, unlike localtime, writes into the
    // caller's struct.
    localtime_r(&whole, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    // The fraction is rounded to microseconds. A fraction of 0.9999996 rounds to 1000000 and is
    // clamped to 999999, so the seconds already printed stay correct.
    auto micros = static_cast<long long>((timestamp - static_cast<double>(whole)) * 1e6 + 0.5);
    if (micros >= 1000000) micros = 999999;
    // A zero fraction adds nothing, so whole-second timestamps end at the seconds.
    if (micros > 0) out += fmt::format(".{:06d}", micros);
    return out;
}

namespace {
// Calls custom_store.<hook>(record) with the record that `fill` writes, in field order.
template <class Fill>
bool call_store_hook(const char* hook, Fill&& fill) {
    // guarded supplies the started check, the GIL and the logging. The dict is built inside it
    // because creating Python objects needs the GIL.
    return guarded(hook, [&] {
        auto& h = host();
        if (!h.custom_store) throw std::runtime_error("custom_store is not loaded");
        py::dict d;
        fill(d);
        h.custom_store.attr(hook)(d);
    });
}

// A non-empty datetime from the record is passed through; an empty one is computed from the
// timestamp.
void fill_time(py::dict& d, double timestamp, const std::string& datetime) {
    d["timestamp"] = timestamp_value(timestamp);
    d["datetime"] = datetime.empty() ? hook_datetime(timestamp) : datetime;
}
}  // namespace

bool call_on_message_received(const ReceivedRecord& r) {
    return call_store_hook("on_message_received_hook", [&](py::dict& d) {
        d["sender"] = to_text(r.sender);
        d["topic"] = to_text(r.topic);
        d["message"] = to_text(r.message);
        fill_time(d, r.timestamp, r.datetime);
    });
}

bool call_on_message_sent(const SentRecord& r) {
    return call_store_hook("on_message_sent_hook", [&](py::dict& d) {
        d["sender"] = to_text(r.sender);
        d["topic"] = to_text(r.topic);
        d["sent_packetid"] = r.sent_packetid;
        d["retain"] = r.retain;
        d["qos"] = r.qos;
        d["message"] = to_text(r.message);
        fill_time(d, r.timestamp, r.datetime);
    });
}

// ---- custom authentication ---------------------------------------------------------------

bool load_custom_authentication(const std::filesystem::path& file) {
    // custom_auth is cleared before running, so a failed file leaves no stale module.
    // call_custom_authenticate then reports that the file did not run.
    return guarded("Custom authentication file " + file.string(), [&] {
        auto& h = host();
        h.custom_auth = py::object();
        h.custom_auth = h.helpers.attr("run_file")(file.string());
    });
}

AuthVerdict call_custom_authenticate(const AuthRequest& r) {
    // The verdict stays failed whenever guarded does not complete: host not started, file not run,
    // function missing, or an exception.
    AuthVerdict verdict = AuthVerdict::failed;
    guarded("custom_authenticate", [&] {
        auto& h = host();
        if (!h.custom_auth) throw std::runtime_error("the custom authentication file did not run");
        if (!py::hasattr(h.custom_auth, "custom_authenticate"))
            throw std::runtime_error(
                "the custom authentication file defines no custom_authenticate");
        py::object result = h.custom_auth.attr("custom_authenticate")(
            to_text(r.username), to_text(r.password), to_text(r.clientid), to_text(r.ipaddress));
        // Accept only a result equal to True: True, 1 and 1.0 accept, "yes" or None refuse.
        int equal = PyObject_RichCompareBool(result.ptr(), Py_True, Py_EQ);
        // A negative result means the comparison itself raised. That Python error is rethrown for
        // guarded to log.
        if (equal < 0) throw py::error_already_set();
        verdict = equal ? AuthVerdict::accepted : AuthVerdict::refused;
    });
    return verdict;
}

// ---- scheduled jobs ------------------------------------------------------------------------

Outcome<CustomSchedules> get_custom_schedules() {
    // load_step returns the module already imported from the same path, so the file is executed
    // once. load_step releases the GIL, hence the new acquire here.
    if (auto err = load_custom_scheduler()) return *err;
    py::gil_scoped_acquire gil;
    auto& h = host();
    CustomSchedules out;
    try {
        py::object result = h.custom_scheduler.attr("custom_schedules")();
        // A malformed overall result fails the whole call, while a malformed single job is only
        // skipped below.
        if (!py::isinstance<py::tuple>(result) && !py::isinstance<py::list>(result))
            throw std::runtime_error("custom_schedules must return (enabled, jobs), not " +
                                     type_name(result));
        py::sequence pair = result;
        if (pair.size() != 2)
            throw std::runtime_error("custom_schedules must return (enabled, jobs)");
        // py::bool_ applies Python truthiness, so any true value enables the schedules.
        out.enabled = py::bool_(pair[0]);
        py::object items = pair[1];
        if (!py::isinstance<py::list>(items) && !py::isinstance<py::tuple>(items))
            throw std::runtime_error("the jobs of custom_schedules must be a list, not " +
                                     type_name(items));
        // Skip reasons carry the job's position. For example, [{'time': s}] gives "job 0 needs
        // both 'time' and 'job'".
        std::size_t index = 0;
        for (auto item : items) {
            const std::size_t i = index++;
            auto skip = [&](std::string why) { out.skipped.push_back(std::move(why)); };
            if (!py::isinstance<py::dict>(item)) {
                skip(fmt::format("job {} is not a dict", i));
                continue;
            }
            py::dict d = py::reinterpret_borrow<py::dict>(item);
            if (!d.contains("time") || !d.contains("job")) {
                skip(fmt::format("job {} needs both 'time' and 'job'", i));
                continue;
            }
            py::object time = d["time"];
            if (!py::isinstance<Schedule>(time)) {
                skip(fmt::format("'time' of job {} is not a lumora schedule", i));
                continue;
            }
            // The reference points into the Python object. Its spec is copied into CustomJob, so
            // nothing depends on that object later.
            const Schedule& s = time.cast<const Schedule&>();
            if (s.state != Schedule::State::complete) {
                skip(fmt::format("'time' of job {} is incomplete: {}", i, s.repr()));
                continue;
            }
            py::object job = d["job"];
            if (!PyCallable_Check(job.ptr())) {
                skip(fmt::format("'job' of job {} is not callable", i));
                continue;
            }
            // keep holds the callable beyond this GIL scope. Every copy of the run lambda shares
            // the same reference.
            auto ref = keep(job);
            // The repr of the whole job dict names the job in the log messages of each of its
            // runs.
            std::string description = py::repr(item).cast<std::string>();
            out.jobs.push_back(CustomJob{s.spec,
                                         [ref, description] {
                                             // Each run takes the GIL through guarded, so a
                                             // failing job is logged and nothing is thrown into
                                             // the scheduler.
                                             guarded("Custom Schedule Job " + description,
                                                     [&] { (*ref)(); });
                                         },
                                         description});
        }
    } catch (...) {
        // Any failure discards the partly filled result and returns the logged Error.
        return logged_error("custom_schedules");
    }
    return out;
}

// Returns whatever id the scheduler assigns to the job. The job's run function is passed to the
// scheduler's method for the chosen kind.
std::uint64_t add_to_scheduler(base::JobScheduler& scheduler, const CustomJob& job) {
    switch (job.schedule.kind) {
        case JobSchedule::Kind::every_seconds:
            return scheduler.every_seconds(job.schedule.interval, job.run);
        case JobSchedule::Kind::every_hours:
            return scheduler.every_hours(job.schedule.interval, job.run);
        case JobSchedule::Kind::daily_at:
            return scheduler.daily_at(job.schedule.time_of_day, job.run);
    }
    // This is reached only when kind holds a value outside the three enumerators handled above.
    throw std::invalid_argument("unknown schedule");
}

// ---- console routes ------------------------------------------------------------------------

Outcome<CustomUrls> get_custom_urls() {
    if (auto err = load_custom_ui_server()) return *err;
    py::gil_scoped_acquire gil;
    auto& h = host();
    CustomUrls out;
    // Routes are collected locally and installed only after the whole result is valid, so a
    // failing call keeps the previous routes.
    std::vector<std::pair<std::string, py::object>> functions;
    try {
        py::object result = h.custom_ui_server.attr("custom_urls")();
        if (!py::isinstance<py::dict>(result))
            throw std::runtime_error("custom_urls must return a dict, not " + type_name(result));
        py::dict info = result;
        if (!info.contains("urls"))
            throw std::runtime_error("the result of custom_urls has no 'urls'");
        if (!info.contains("URL_REDIRECT"))
            throw std::runtime_error("the result of custom_urls has no 'URL_REDIRECT'");
        py::object urls = info["urls"];
        if (!py::isinstance<py::list>(urls) && !py::isinstance<py::tuple>(urls))
            throw std::runtime_error("'urls' must be a list, not " + type_name(urls));
        for (auto entry : urls) {
            // Each entry must have exactly one key. {'/a': f} is accepted, while {'/a': f, '/b':
            // g} fails the whole call.
            if (!py::isinstance<py::dict>(entry) || py::len(entry) != 1)
                throw std::runtime_error("each entry of 'urls' must be a dict {path: function}");
            for (auto [path, fn] : py::reinterpret_borrow<py::dict>(entry)) {
                if (!py::isinstance<py::str>(path) || !PyCallable_Check(fn.ptr()))
                    throw std::runtime_error(
                        "each entry of 'urls' must map a path text to a function");
                out.paths.push_back(path.cast<std::string>());
                // A repeated path is kept twice, and lookups use its first function.
                functions.emplace_back(out.paths.back(), py::reinterpret_borrow<py::object>(fn));
            }
        }
        py::object redirect = info["URL_REDIRECT"];
        // A false value such as None, '' or False means no redirect. A true value must be a text.
        if (py::bool_(redirect)) {
            if (!py::isinstance<py::str>(redirect))
                throw std::runtime_error("'URL_REDIRECT' must be a URL text or a false value");
            out.url_redirect = redirect.cast<std::string>();
        }
    } catch (...) {
        return logged_error("custom_urls");
    }
    // The old route functions are released here while the GIL is still held.
    h.url_functions = std::move(functions);
    return out;
}

// An unknown path, a failure or an unhandled result type leaves answer default-constructed.
UrlAnswer call_custom_url(const std::string& path, const std::string& json_data) {
    UrlAnswer answer;
    guarded("Custom URL " + path, [&] {
        auto& h = host();
        py::object fn;
        for (const auto& [p, f] : h.url_functions)
            if (p == path) {
                fn = f;
                break;
            }
        if (!fn) return;
        py::module_ json = py::module_::import("json");
        py::object data;
        try {
            // Body text that is not valid JSON, including an empty body, reaches the function as
            // an empty dict instead of failing.
            data = json.attr("loads")(to_text(json_data));
        } catch (py::error_already_set&) {
            data = py::dict();
        }
        // Only text, bytes, bytearray and dict results are mapped. Anything else, such as None or
        // a list, leaves answer unchanged.
        py::object result = fn(data);
        if (py::isinstance<py::str>(result)) {
            answer = {UrlAnswer::Kind::text, result.cast<std::string>()};
        } else if (py::isinstance<py::bytes>(result) || py::isinstance<py::bytearray>(result)) {
            answer = {UrlAnswer::Kind::bytes, bytes_of(result)};
        } else if (py::isinstance<py::dict>(result)) {
            // A dict is serialised with json.dumps, so its values must be JSON-serialisable.
            // Otherwise the failure is logged by guarded.
            answer = {UrlAnswer::Kind::json, json.attr("dumps")(result).cast<std::string>()};
        }
    });
    return answer;
}

}  // namespace exthost

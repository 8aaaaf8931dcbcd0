// The built-in Python module `lumora`: what the system hands to the extension files.
//
// Every function that calls into the system releases the GIL for the time of the call, so an
// extension thread waiting for the database, the engine or a browser never stops the others.

#include <pybind11/stl.h>

#include <fmt/format.h>

#include "base/logging.h"
#include "exthost/ext_python.h"

namespace exthost::detail {
namespace {

// ---- values ------------------------------------------------------------------------------

datastore::db::Value to_value(const py::handle& v) {
    // Bool is tested before int because Python's bool is a subclass of int; without that order
    // True would be stored as the integer 1.
    if (v.is_none()) return datastore::db::Value{};
    if (py::isinstance<py::bool_>(v)) return datastore::db::Value{v.cast<bool>()};
    if (py::isinstance<py::int_>(v)) return datastore::db::Value{v.cast<long long>()};
    if (py::isinstance<py::float_>(v)) return datastore::db::Value{v.cast<double>()};
    if (py::isinstance<py::str>(v)) return datastore::db::Value{v.cast<std::string>()};
    // bytes, bytearray and memoryview are all copied through bytes_of into a Blob.
    if (py::isinstance<py::bytes>(v) || py::isinstance<py::bytearray>(v) ||
        py::isinstance<py::memoryview>(v)) {
        std::string raw = bytes_of(v);
        return datastore::db::Value{datastore::db::Blob(raw.begin(), raw.end())};
    }
    // Any other type, such as a list, raises TypeError naming the type.
    throw py::type_error(
        fmt::format("unsupported parameter type {}", py::str(py::type::of(v)).cast<std::string>()));
}

// None gives no parameters. str and bytes would pass as sequences and split into characters, so
// they are refused by name, as are dicts and every non-sequence. A list or tuple maps each item
// through to_value.
datastore::db::Params to_params(const py::object& params) {
    datastore::db::Params out;
    if (params.is_none()) return out;
    if (py::isinstance<py::str>(params) || py::isinstance<py::bytes>(params) ||
        py::isinstance<py::dict>(params) || !py::isinstance<py::sequence>(params))
        throw py::type_error("parameters must be a list or tuple of values");
    for (auto item : params) out.push_back(to_value(item));
    return out;
}

py::object from_value(const datastore::db::Value& v) {
    switch (v.kind()) {
        case datastore::db::Value::Kind::null:
            return py::none();
        case datastore::db::Value::Kind::integer:
            return py::int_(v.as_integer());
        case datastore::db::Value::Kind::real:
            return py::float_(v.as_real());
        case datastore::db::Value::Kind::text: {
            std::string s = v.as_text();
            PyObject* o =
                PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
            // reinterpret_steal takes over the new reference that PyUnicode_DecodeUTF8 returned.
            if (o) return py::reinterpret_steal<py::object>(o);
            // A failed decode leaves a Python error set; it must be cleared before returning
            // normally, or the next Python call would report it.
            PyErr_Clear();
            return py::bytes(s);  // not UTF-8: hand over the bytes as stored
        }
        case datastore::db::Value::Kind::blob: {
            datastore::db::Blob b = v.as_blob();
            return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        }
    }
    return py::none();
}

py::list row_list(const datastore::db::Row& row) {
    py::list out;
    for (const auto& v : row.values()) out.append(from_value(v));
    return out;
}

// Cursor rows are tuples, as the DB-API expects; SqliteWorker rows stay lists.
py::tuple row_tuple(const datastore::db::Row& row) {
    return py::tuple(row_list(row));
}

// Runs a back-end call with the GIL released; a db::Error becomes a Python RuntimeError
// with the back end's text, so the extension can catch it.
template <class F>
auto without_gil(F&& f) {
    // The GIL stays released until f returns or throws, and the scope end takes it back before the
    // result or the exception returns to the caller; f must not touch Python objects.
    py::gil_scoped_release release;
    return f();
}

// Runs f on the connection under its lock, with the GIL released. A db::Error reaches Python as
// RuntimeError with the database's text.
template <class F>
auto locked(ConnectionState& state, F&& f) {
    // The connection lock is waited for with the GIL already released, so other Python threads
    // keep running while one waits.
    return without_gil([&] {
        std::lock_guard lock(*state.lock);
        return f(*state.connection);
    });
}

// ---- publish command -----------------------------------------------------------------------

py::object private_publish(const std::string& username, const std::string& clientid,
                           const std::string& topic_name, const py::object& message, int qos,
                           int retain, int packetid, int dup, const py::object& properties) {
    // Only str is accepted; bytes and every other type are logged and give None, as every failure
    // here does.
    if (!py::isinstance<py::str>(message)) {
        LOGP_ERROR("private_publish: message has to be a string, not {}",
                   py::str(py::type::of(message)).cast<std::string>());
        return py::none();
    }
    // properties starts as nullopt and is filled only from a str.
    PublishRequest req{username, clientid, topic_name,  message.cast<std::string>(), qos, retain,
                       packetid, dup,      std::nullopt};
    if (py::isinstance<py::str>(properties)) {
        req.properties = properties.cast<std::string>();
    } else if (!properties.is_none()) {
        LOGP_ERROR("private_publish: properties have to be a JSON string or None, not {}",
                   py::str(py::type::of(properties)).cast<std::string>());
        return py::none();
    }
    PublishCommand command;
    {
        // The command is copied under services().mutex, so it can be called after the lock is
        // released even if another thread replaces it meanwhile.
        std::lock_guard lock(services().mutex);
        command = services().publish;
    }
    if (!command) {
        LOGP_ERROR("private_publish: the broker object is not ready");
        return py::none();
    }
    std::optional<int> result;
    try {
        // An exception from the command is logged and becomes None, so the extension never sees
        // it.
        result = without_gil([&] { return command(req); });
    } catch (const std::exception& e) {
        LOGP_ERROR("private_publish: {}", e.what());
        return py::none();
    }
    // A command that yields nullopt also gives None; otherwise the module doc reads 1 as sent and
    // 0 as not sent.
    if (!result) return py::none();
    return py::int_(*result);
}

// ---- live feed ---------------------------------------------------------------------------

struct LiveFeedHandle {};

// With no feed set this throws runtime_error, which reaches Python as RuntimeError. The returned
// shared_ptr keeps the feed alive for the call after the mutex is released.
std::shared_ptr<LiveFeed> live_feed() {
    std::lock_guard lock(services().mutex);
    if (!services().live_feed) throw std::runtime_error("the live feed is not available");
    return services().live_feed;
}

// The text to send, or nullopt after logging why the message cannot be sent.
std::optional<std::string> feed_text(const py::object& message) {
    if (py::isinstance<py::str>(message)) return message.cast<std::string>();
    if (py::isinstance<py::bytes>(message)) {
        std::string raw = message.cast<std::string>();
        // bytes are decoded only to prove they are UTF-8; the decoded object is dropped and the
        // raw bytes are sent unchanged.
        PyObject* o =
            PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr);
        if (!o) {
            PyErr_Clear();
            LOGP_ERROR("UI WS: Cannot send message, message is not valid UTF-8");
            return std::nullopt;
        }
        Py_DECREF(o);
        return raw;
    }
    LOGP_ERROR("UI WS: Cannot send message, message has to be a string or bytes and NOT {}",
               py::str(py::type::of(message)).cast<std::string>());
    return std::nullopt;
}

// A plain int is the id itself; an entry {'id': 3, 'address': ...} from clients() gives 3. A dict
// without "id", or any other value, raises TypeError.
std::int64_t client_id(const py::object& client) {
    if (py::isinstance<py::int_>(client)) return client.cast<std::int64_t>();
    if (py::isinstance<py::dict>(client) && client.contains("id"))
        return client["id"].cast<std::int64_t>();
    throw py::type_error("client must be a client id or an entry of clients()");
}

// ---- schedules ---------------------------------------------------------------------------

Schedule make_schedule(JobSchedule::Kind kind, int interval, std::string at = {}) {
    // Rejects 0 and negative intervals; every() and all builders pass through here.
    if (interval < 1) throw py::value_error("the interval must be at least 1");
    Schedule s;
    s.spec = {kind, interval, std::move(at)};
    return s;
}

// A unit can be set only right after every(n): every(5).seconds yields a new schedule built by
// make_schedule with kind every_seconds and interval 5.
Schedule with_unit(const Schedule& s, JobSchedule::Kind kind) {
    if (s.state != Schedule::State::pending_unit)
        throw py::value_error("the unit of this schedule is already set");
    return make_schedule(kind, s.spec.interval);
}

const char* const kModuleDoc = R"(Objects the broker hands to the extension files.

private_publish(...)   send one PUBLISH to one client (1 sent, 0 not sent, None failed)
live_feed              the console's live-feed server (send_message_to_all, send_message)
SqliteWorker           the database handle on SQLite (execute, executemany, select, commit)
Connection, Cursor     the database handle on MySQL, PostgreSQL and SQL Server
every(), every_seconds(), every_hours(), daily_at()
                       schedules of the job scheduler, for custom_scheduler.custom_schedules
log(text, level)       write a line to the broker's log

extension_globals receives the publish command, the live feed and the database handle through
set_mqtt_publish_hook, set_ui_websocket_object_for_extn and set_db_connection_for_extn.)";

}  // namespace

// PyBytes_FromObject copies a buffer or an iterable of ints into a new bytes object, whose
// reference is stolen. A null result means a Python error is set, and it is rethrown as
// error_already_set.
std::string bytes_of(const py::handle& o) {
    auto b = py::reinterpret_steal<py::object>(PyBytes_FromObject(o.ptr()));
    if (!b) throw py::error_already_set();
    return b.cast<std::string>();
}

// An incomplete schedule states what is missing; a complete one falls through to the second
// switch, so every(10).seconds gives "Every 10 seconds".
std::string Schedule::repr() const {
    switch (state) {
        case State::pending_unit:
            return fmt::format("Every {} (unit missing)", spec.interval);
        case State::pending_time:
            return "Every day (time missing)";
        case State::complete:
            break;
    }
    switch (spec.kind) {
        case JobSchedule::Kind::every_seconds:
            return fmt::format("Every {} seconds", spec.interval);
        case JobSchedule::Kind::every_hours:
            return fmt::format("Every {} hours", spec.interval);
        case JobSchedule::Kind::daily_at:
            return fmt::format("Every day at {}", spec.time_of_day);
    }
    return "Schedule";
}

void check_time_of_day(const std::string& t) {
    // two(at, max) needs two digits at t[at] and t[at+1] with a value no greater than max; it
    // returns false instead of reading past the end.
    auto two = [&](std::size_t at, int max) {
        if (at + 2 > t.size() || !isdigit(static_cast<unsigned char>(t[at])) ||
            !isdigit(static_cast<unsigned char>(t[at + 1])))
            return false;
        return (t[at] - '0') * 10 + (t[at + 1] - '0') <= max;
    };
    // The size test comes first, so t[2] and t[5] are read only from strings long enough. "06:30"
    // and "23:59:59" pass; "24:00", "6:30" and "06:30:60" raise ValueError.
    bool ok = (t.size() == 5 || (t.size() == 8 && t[5] == ':' && two(6, 59))) && t[2] == ':' &&
              two(0, 23) && two(3, 59);
    if (!ok)
        throw py::value_error("the time of day must be \"HH:MM\" or \"HH:MM:SS\", not \"" + t +
                              "\"");
}

// An ERROR line of an extension, carrying the extension's own [file:function:line]: the Python
// frame that called lumora.log (the GIL is held here).
void log_error_at_caller(const std::string& text) {
    std::string file, function;
    int line = 0;
    // PyEval_GetFrame gives the running Python frame as a borrowed pointer, or null when there is
    // none; then the plain ERROR line below is written.
    if (PyFrameObject* frame = PyEval_GetFrame()) {
        line = PyFrame_GetLineNumber(frame);
        // PyFrame_GetCode returns a new reference, so it is stolen into a py::object and released
        // at scope end.
        py::object code =
            py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        // A failure reading the names is swallowed; file stays empty and the line falls back to
        // the plain ERROR log.
        try {
            file = py::str(code.attr("co_filename")).cast<std::string>();
            function = py::str(code.attr("co_name")).cast<std::string>();
        } catch (const py::error_already_set&) {
        }
    }
    if (file.empty()) {
        LOGP_ERROR("{}", text);
        return;
    }
    // The Python file, line and function replace the C++ source location that spdlog would
    // otherwise record.
    base::logger_p->log(spdlog::source_loc{file.c_str(), line, function.c_str()},
                        spdlog::level::err, "{}", text);
}

}  // namespace exthost::detail

namespace exthost {

void define_builtin_module(pybind11::module_& m) {
    namespace py = pybind11;
    using namespace detail;

    m.doc() = kModuleDoc;

    // With these defaults an extension need pass only username, clientid, topic_name, message and
    // qos.
    m.def("private_publish", &private_publish, py::arg("username"), py::arg("clientid"),
          py::arg("topic_name"), py::arg("message"), py::arg("qos"), py::arg("retain") = 0,
          py::arg("packetid") = 0, py::arg("dup") = 0, py::arg("properties") = py::none(),
          R"(Send one PUBLISH to one connected client through the broker.

message is the payload text; a bytes-literal text such as "b'\\xff\\x00'" is sent as the
bytes it denotes. properties is None or a JSON text with any of subscription_identifier,
payload_format_indicator, topic_alias, message_expiry_interval, user_property,
correlation_data, content_type, response_topic.
Returns 1 when sent, 0 when not sent, None when the command failed (see the broker log).)");

    m.def(
        "log",
        [](const std::string& text, const std::string& level) {
            // Only ERROR carries the caller's location. Any level other than the four names is
            // logged at INFO, so "warn" or "error" in lower case gives an INFO line.
            if (level == "ERROR")
                log_error_at_caller(text);
            else if (level == "DEBUG")
                base::logger_p->debug("{}", text);
            else if (level == "WARNING")
                base::logger_p->warn("{}", text);
            else
                base::logger_p->info("{}", text);
        },
        py::arg("text"), py::arg("level") = "INFO",
        "Write one line to the broker's log; level is DEBUG, INFO, WARNING or ERROR.");

    // Live feed.
    py::class_<LiveFeedHandle>(m, "LiveFeedServer", R"(The console's live-feed WebSocket server.

send_message_to_all(message) sends one text frame to every connected console browser;
send_message(client, message) to one of them (client: an id or an entry of clients()).
A message is a str, or bytes holding UTF-8; anything else is logged and not sent. A failed
write raises RuntimeError; for send_message_to_all the browsers after the failed one do not
get that message.)")
        .def(
            "send_message_to_all",
            [](LiveFeedHandle&, const py::object& message) {
                // The message is checked before the feed is looked up: a bad message is logged and
                // returns quietly, while a missing feed raises RuntimeError.
                auto text = feed_text(message);
                if (!text) return;
                auto feed = live_feed();
                without_gil([&] { feed->send_message_to_all(*text); });
            },
            py::arg("message"), "Send a text frame to every connected browser.")
        .def(
            "send_message",
            [](LiveFeedHandle&, const py::object& client, const py::object& message) {
                // client_id raises TypeError for a bad client before the message is looked at.
                std::int64_t id = client_id(client);
                auto text = feed_text(message);
                if (!text) return;
                auto feed = live_feed();
                without_gil([&] { feed->send_message(id, *text); });
            },
            py::arg("client"), py::arg("message"), "Send a text frame to one browser.")
        .def(
            "clients",
            [](LiveFeedHandle&) {
                auto feed = live_feed();
                // The browser list is read without the GIL; the dicts are built after it is held
                // again.
                auto list = without_gil([&] { return feed->clients(); });
                py::list out;
                for (const auto& c : list) {
                    py::dict d;
                    d["id"] = c.id;
                    d["address"] = c.address;
                    out.append(d);
                }
                return out;
            },
            "The connected browsers as a list of {'id': int, 'address': 'ip:port'}.")
        .def("__repr__", [](LiveFeedHandle&) { return "<lumora live feed>"; });
    // The attribute holds one stateless handle, and every method looks the feed up afresh, so a
    // feed set after import is still found.
    m.attr("live_feed") = py::cast(LiveFeedHandle{});

    // SQLite worker.
    py::class_<MultiThreadSelectionHolder>(m, "Rows",
                                           "Rows of SqliteWorker.select, read lazily: the query is "
                                           "queued when the first row is read.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](MultiThreadSelectionHolder& h) {
            // Each row is read without the GIL; an empty result from next() ends the loop with
            // StopIteration.
            auto row = without_gil([&] { return h.selection->next(); });
            if (!row) throw py::stop_iteration();
            return row_list(*row);
        });

    py::class_<SqliteHandle, std::shared_ptr<SqliteHandle>>(m, "SqliteWorker",
                                                            R"(The extensions' own SQLite worker.

It runs the statements queued on it one after another, in queue order, on its own connection.
Placeholders are ?; parameters are a list or tuple of None, int, float, str or bytes.
Writes (INSERT, UPDATE, DELETE, REPLACE) stay in one open transaction, holding the file's write
lock, until commit() is queued: call commit() after your writes. A statement that fails is
dropped (logged by the broker); a failed select yields no rows.)")
        .def_property_readonly("kind", [](const SqliteHandle&) { return "SQLITE"; })
        .def_readonly("database", &SqliteHandle::database)
        .def_property_readonly("path", [](const SqliteHandle& h) { return h.worker->path(); })
        .def(
            "execute",
            [](SqliteHandle& h, const std::string& sql, const py::object& params) {
                // Parameters are converted while the GIL is held, because to_value reads Python
                // objects; only the hand-over to the worker runs without it.
                auto p = to_params(params);
                without_gil([&] { h.worker->execute(sql, std::move(p)); });
            },
            py::arg("sql"), py::arg("params") = py::none(),
            "Queue one statement with its parameters; returns at once and reports nothing.")
        .def(
            "executemany",
            [](SqliteHandle& h, const std::string& sql, const py::iterable& rows) {
                std::vector<datastore::db::Params> all;
                // Every row is converted first, so a bad row raises TypeError before anything is
                // queued.
                for (auto r : rows) all.push_back(to_params(py::reinterpret_borrow<py::object>(r)));
                without_gil([&] { h.worker->executemany(sql, std::move(all)); });
            },
            py::arg("sql"), py::arg("rows"),
            "Queue the statement once per parameter row, each followed by a commit.")
        .def(
            "select",
            [](SqliteHandle& h, const std::string& sql, const py::object& params) {
                // Unlike the other calls, select() runs with the GIL held. The Selection sits
                // behind a shared_ptr, so copies of the Rows holder read the same rows.
                return MultiThreadSelectionHolder{
                    std::make_shared<datastore::MultiThread::Selection>(
                        h.worker->select(sql, to_params(params)))};
            },
            py::arg("sql"), py::arg("params") = py::none(),
            "Rows of a query, each a list of column values; iterate to read them.")
        .def(
            "commit", [](SqliteHandle& h) { without_gil([&] { h.worker->commit(); }); },
            "Queue \"commit\".")
        .def("__repr__", [](const SqliteHandle& h) {
            return "<lumora SqliteWorker " + h.worker->path() + ">";
        });

    // Server connections.
    auto run = [](Cursor& c, const std::string& sql, const py::object& params) {
        // A bad parameter raises TypeError here, before the cursor's state changes.
        auto p = to_params(params);
        c.has_result = false;  // a failure (db::Error, a RuntimeError in Python) leaves no rows
        c.result =
            locked(*c.state, [&](datastore::db::Connection& conn) { return conn.query(sql, p); });
        // The new result is read from its first row; has_result is set last, only after result and
        // next_row agree.
        c.next_row = 0;
        c.has_result = true;
        return c.result.affected;
    };
    auto fetch = [](Cursor& c, std::size_t n) {
        if (!c.has_result) throw std::runtime_error("no statement has been executed");
        py::list out;
        // Copies up to n rows from next_row on and advances next_row; SIZE_MAX means all remaining
        // rows. With 5 rows, next_row 3 and n 10, it returns 2 rows and leaves next_row at 5.
        for (; n > 0 && c.next_row < c.result.rows.size(); --n, ++c.next_row)
            out.append(row_tuple(c.result.rows[c.next_row]));
        return out;
    };
    auto fetchone = [fetch](Cursor& c) -> py::object {
        // fetch raises on a cursor without a result, so fetchone does too.
        py::list one = fetch(c, 1);
        if (one.empty()) return py::none();
        return one[0];
    };
    auto description = [](Cursor& c) -> py::object {
        if (!c.has_result || c.result.columns.empty()) return py::none();
        py::list out;
        // DB-API's seven-item description entry: only the column name is known, and the other six
        // items are None.
        for (const auto& name : c.result.columns)
            out.append(py::make_tuple(name, py::none(), py::none(), py::none(), py::none(),
                                      py::none(), py::none()));
        return out;
    };
    constexpr const char* kExecuteDoc =
        "Run one statement with its parameters (placeholders ?) and keep its rows for the "
        "fetch calls; returns the number of rows changed (-1 when unknown). A failure raises "
        "RuntimeError with the database's text.";

    py::class_<Cursor, std::shared_ptr<Cursor>>(
        m, "Cursor", "A result buffer of its own on the handle's connection.")
        .def("execute", run, py::arg("sql"), py::arg("params") = py::none(), kExecuteDoc)
        .def("fetchone", fetchone, "The next row as a tuple, or None.")
        .def("fetchmany", fetch, py::arg("size") = 1, "Up to size next rows.")
        .def(
            "fetchall", [fetch](Cursor& c) { return fetch(c, SIZE_MAX); }, "All remaining rows.")
        .def_property_readonly("description", description)
        .def_property_readonly("rowcount",
                               [](Cursor& c) { return c.has_result ? c.result.affected : -1; })
        .def_property_readonly("lastrowid", [](Cursor& c) { return c.result.last_insert_id; })
        .def("close", [](Cursor& c) {
            // close() only clears the buffer; the cursor can still execute again.
            c.has_result = false;
            c.result = {};
        });

    py::class_<ConnectionHandle, std::shared_ptr<ConnectionHandle>>(
        m, "Connection",
        R"(The extensions' connection to the MySQL, PostgreSQL or SQL Server database.

kind is "MYSQL", "POSTGRES" or "MSSQL"; database the configured database name (a MySQL
connection has none selected: run "use <database>" first). Placeholders are ? in every
dialect. Each statement runs under the connection's lock, taken for the statement and the
reading of its rows; on SQL Server this is the lock every user of the shared connection takes.
Statements run in autocommit unless autocommit is set to False; then call commit() or
rollback(). Use cursor() for a result buffer of your own when several threads share the handle.)")
        .def_property_readonly("kind", [](const ConnectionHandle& h) { return h.state->kind; })
        .def_property_readonly("database",
                               [](const ConnectionHandle& h) { return h.state->database; })
        .def(
            "cursor",
            [](ConnectionHandle& h) {
                // Each cursor shares the handle's state, and with it the connection and its lock,
                // but keeps its own result, read position and has_result flag.
                return std::make_shared<Cursor>(Cursor{h.state, {}, 0, false});
            },
            "A new cursor on this connection.")
        .def(
            "execute",
            [run](ConnectionHandle& h, const std::string& sql, const py::object& params) {
                // The Connection's own execute and fetch calls all use the handle's built-in
                // cursor, so threads calling them on one handle share one result buffer.
                return run(*h.cursor, sql, params);
            },
            py::arg("sql"), py::arg("params") = py::none(), kExecuteDoc)
        .def("fetchone", [fetchone](ConnectionHandle& h) { return fetchone(*h.cursor); })
        .def(
            "fetchmany",
            [fetch](ConnectionHandle& h, std::size_t n) { return fetch(*h.cursor, n); },
            py::arg("size") = 1)
        .def("fetchall", [fetch](ConnectionHandle& h) { return fetch(*h.cursor, SIZE_MAX); })
        .def_property_readonly(
            "description", [description](ConnectionHandle& h) { return description(*h.cursor); })
        .def_property_readonly("rowcount",
                               [](ConnectionHandle& h) {
                                   return h.cursor->has_result ? h.cursor->result.affected : -1;
                               })
        .def_property(
            "autocommit",
            [](ConnectionHandle& h) {
                // Even reading autocommit waits for the connection lock.
                return locked(*h.state,
                              [](datastore::db::Connection& c) { return c.autocommit(); });
            },
            [](ConnectionHandle& h, bool on) {
                locked(*h.state, [on](datastore::db::Connection& c) { c.set_autocommit(on); });
            })
        .def(
            "commit",
            [](ConnectionHandle& h) {
                locked(*h.state, [](datastore::db::Connection& c) { c.commit(); });
            },
            "Make the open transaction permanent.")
        .def(
            "rollback",
            [](ConnectionHandle& h) {
                locked(*h.state, [](datastore::db::Connection& c) { c.rollback(); });
            },
            "Undo the open transaction.")
        .def("__repr__", [](const ConnectionHandle& h) {
            return "<lumora Connection " + h.state->kind + " " + h.state->database + ">";
        });

    // Schedules.
    using Kind = JobSchedule::Kind;
    py::class_<Schedule>(m, "Schedule", R"(A schedule of the job scheduler, without its job.

Build one with every(n).seconds, every(n).hours, every().day.at("HH:MM"), or every_seconds(n),
every_hours(n), daily_at("HH:MM[:SS]"). custom_scheduler.custom_schedules returns
(enabled, [{"time": schedule, "job": function}, ...]); each job runs without arguments on the
scheduler's thread. Every N hours runs at minute 0 of the hour after N hours.)")
        .def_property_readonly("seconds",
                               [](const Schedule& s) { return with_unit(s, Kind::every_seconds); })
        .def_property_readonly("second",
                               [](const Schedule& s) { return with_unit(s, Kind::every_seconds); })
        .def_property_readonly("hours",
                               [](const Schedule& s) { return with_unit(s, Kind::every_hours); })
        .def_property_readonly("hour",
                               [](const Schedule& s) { return with_unit(s, Kind::every_hours); })
        .def_property_readonly(
            "day",
            [](const Schedule& s) {
                // day works only right after every() with interval 1: every().day passes, while
                // every(2).day raises ValueError.
                if (s.state != Schedule::State::pending_unit || s.spec.interval != 1)
                    throw py::value_error("only every().day is available, once a day");
                // A copy is changed, so the Schedule that .day was read from stays as it was;
                // Python may still hold it.
                Schedule d = s;
                d.spec.kind = Kind::daily_at;
                d.state = Schedule::State::pending_time;
                return d;
            })
        .def(
            "at",
            [](const Schedule& s, const std::string& t) {
                if (s.state != Schedule::State::pending_time)
                    throw py::value_error("at() follows every().day");
                check_time_of_day(t);
                // A fresh schedule is returned; the pending copy from .day only checked that at()
                // came in the order every().day.at().
                return make_schedule(Kind::daily_at, 1, t);
            },
            py::arg("time"), "The local time of day, \"HH:MM\" or \"HH:MM:SS\".")
        .def_property_readonly("kind",
                               [](const Schedule& s) -> py::object {
                                   // None while a unit or a time is still missing.
                                   if (s.state != Schedule::State::complete) return py::none();
                                   switch (s.spec.kind) {
                                       case Kind::every_seconds:
                                           return py::str("seconds");
                                       case Kind::every_hours:
                                           return py::str("hours");
                                       case Kind::daily_at:
                                           return py::str("daily");
                                   }
                                   return py::none();
                               })
        .def_property_readonly("interval", [](const Schedule& s) { return s.spec.interval; })
        .def_property_readonly("time_of_day", [](const Schedule& s) { return s.spec.time_of_day; })
        .def("__repr__", &Schedule::repr);

    m.def(
        "every",
        [](int interval) {
            // The kind every_seconds is overwritten by whichever unit follows. The interval is
            // checked here, so every(0) raises at once.
            Schedule s = make_schedule(Kind::every_seconds, interval);
            s.state = Schedule::State::pending_unit;
            return s;
        },
        py::arg("interval") = 1,
        "Start a schedule: every(10).seconds, every(2).hours, every().day.at(\"06:30\").");
    m.def(
        "every_seconds", [](int n) { return make_schedule(Kind::every_seconds, n); }, py::arg("n"),
        "Every n seconds (n >= 1).");
    m.def(
        "every_hours", [](int n) { return make_schedule(Kind::every_hours, n); }, py::arg("n"),
        "Every n hours (n >= 1), at minute 0.");
    m.def(
        "daily_at",
        [](const std::string& t) {
            // Builds the same schedule as every().day.at(t), in one call.
            check_time_of_day(t);
            return make_schedule(Kind::daily_at, 1, t);
        },
        py::arg("time"), "Every day at the local time \"HH:MM\" or \"HH:MM:SS\".");
}

}  // namespace exthost

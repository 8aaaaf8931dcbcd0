#pragma once
// Internals of the extension host shared by its two pybind11 translation units
// (extension_host.cpp: interpreter, loading, calls; ext_module.cpp: the built-in module).
// Include nowhere else: it pulls in pybind11.

#include <pybind11/embed.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "datastore/db.h"
#include "datastore/sqlite_worker.h"
#include "exthost/extension_host.h"

namespace exthost::detail {

namespace py = pybind11;

// C++ objects the built-in module reaches; guarded by their own lock, never by the GIL, so a
// setter never waits for Python and Python never holds the GIL while waiting for it.
struct Services {
    std::mutex mutex;
    PublishCommand publish;
    std::shared_ptr<LiveFeed> live_feed;
};
Services& services();

// Handle types of the built-in module (defined in ext_module.cpp).
struct SqliteHandle {
    std::shared_ptr<datastore::MultiThread> worker;
    std::string database;
};

struct MultiThreadSelectionHolder {
    std::shared_ptr<datastore::MultiThread::Selection> selection;
};

// One connection shared by every extension thread. `lock` serialises its statements: the
// connection's own lock for SQL Server, one of our own for a MySQL / PostgreSQL connection.
struct ConnectionState {
    std::shared_ptr<datastore::db::Connection> connection;
    std::shared_ptr<std::mutex> lock;
    std::string kind;
    std::string database;
};
struct Cursor {
    std::shared_ptr<ConnectionState> state;
    datastore::db::Result result;
    std::size_t next_row = 0;
    bool has_result = false;
};
struct ConnectionHandle {
    std::shared_ptr<ConnectionState> state;
    std::shared_ptr<Cursor> cursor;  // the connection's own cursor (execute/fetch on the handle)
};

// A schedule of the job scheduler as an extension builds it; `pending` while the unit of
// every(n) or the time of day of every().day is still missing.
struct Schedule {
    JobSchedule spec;
    enum class State { complete, pending_unit, pending_time } state = State::complete;
    std::string repr() const;
};

// Logs a Python failure at ERROR on logger_p: "<where>: <Type: text> [traceback: ...]".
// Call with the GIL held.
void log_python_failure(std::string_view where, py::error_already_set& e);
// Same text, without logging.
std::string describe_python_failure(py::error_already_set& e);

// The bytes of a bytes, bytearray or memoryview object.
std::string bytes_of(const py::handle& o);

// A Python text from bytes that should be UTF-8 (invalid bytes are replaced).
py::str to_text(const std::string& s);

// Validates "HH:MM" / "HH:MM:SS"; throws py::value_error otherwise.
void check_time_of_day(const std::string& t);

}  // namespace exthost::detail

namespace exthost {

// Fills the built-in module (called from the module's init in extension_host.cpp).
void define_builtin_module(pybind11::module_& m);

}  // namespace exthost

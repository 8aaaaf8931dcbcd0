#pragma once
// The extension host: one embedded CPython interpreter that runs the user extension files
// in <root>/extensions/ (custom_store, extension_globals, custom_ui_server, custom_scheduler
// and the custom authentication file), and the built-in Python module `lumora` through which
// those files reach what the system hands them (publish command, live feed, database handle,
// job schedules).
//
// Life cycle
//   start(dir) starts the interpreter once (isolated: no current directory and no user site on
//   sys.path, executable /usr/bin/python3) and puts `dir` first on sys.path. The start-up then
//   loads the files at their steps: load_extension_files() (custom_store + extension_globals,
//   with the engine bridge), load_custom_ui_server() (with the web console),
//   get_custom_schedules() (after the engine start), load_custom_authentication(path) (once, on
//   the custom-authentication thread). A missing or failing required file gives an Error whose
//   text says which file and why; the caller stops the start on it. The interpreter is never
//   finalized: the process ends around it.
//
// Threads
//   Every function may be called from any thread after start(). Each call into Python holds
//   the GIL only for that call; the GIL is released while an extension waits (sleep, I/O,
//   locks) and while Python calls back into C++ (publish, live feed, database), so one
//   extension blocking on one thread never stops another thread's calls.
//
// Failures
//   Nothing here throws. A Python exception, or a result of the wrong type, is logged at ERROR
//   on logger_p with its text and a traceback summary and counts as one failure of that call:
//   the function returns its neutral result (false, nullopt, an Error).
//
// Hand-over (wired by the modules that own the objects)
//   set_mqtt_publish_hook (broker object), set_ui_websocket_object (live feed),
//   set_db_connection (datastore set-up): each registers the object with the built-in module
//   and hands it to extension_globals once; a failure of that call is logged and the start
//   goes on (the functions return false then).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/hook_records.h"

namespace datastore::db {
class Connection;
}
namespace datastore {
class MultiThread;
}
namespace base {
class JobScheduler;
}

namespace exthost {

// The failure of a step, with a text fit for the console and the log.
struct Error {
    std::string message;
};

// Either a value or an Error.
template <class T>
class Outcome {
public:
    Outcome(T value) : v_(std::move(value)) {}
    Outcome(Error error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }
    const std::string& error() const { return std::get<1>(v_).message; }

private:
    std::variant<T, Error> v_;
};

// Start-up: std::nullopt on success, otherwise the Error to stop the start with.
using StepResult = std::optional<Error>;

// ---- interpreter and required files ------------------------------------------------------

// Starts the interpreter (first call only) and puts `extensions_dir` first on sys.path.
// A later call with another folder moves the search path to it and forgets the modules
// loaded from the old folder (tests use one folder per case).
StepResult start(const std::filesystem::path& extensions_dir = "./../extensions/");
bool started();
// The folder given to the last start().
std::filesystem::path extensions_dir();

// Loads custom_store and extension_globals; both must be present and load without failure.
StepResult load_extension_files();
// Loads custom_ui_server (must be present).
StepResult load_custom_ui_server();
// Loads custom_scheduler (must be present). get_custom_schedules() calls it itself.
StepResult load_custom_scheduler();

// ---- hand-over of system objects ---------------------------------------------------------

// The broker object's private_publish. Returns 1 sent, 0 not sent, nullopt when the command
// failed (the broker object logs its own failures).
struct PublishRequest {
    std::string username;
    std::string clientid;
    std::string topic_name;
    std::string message;  // payload text; a bytes-literal text stands for its bytes
    int qos = 0;
    int retain = 0;
    int packetid = 0;
    int dup = 0;
    std::optional<std::string> properties;  // MQTT 5 properties as JSON text
};
using PublishCommand = std::function<std::optional<int>(const PublishRequest&)>;

// Registers the command with the built-in module and calls
// extension_globals.set_mqtt_publish_hook(lumora.private_publish).
bool set_mqtt_publish_hook(PublishCommand command);

// The live-feed server as the extensions see it.
struct LiveFeedClient {
    std::int64_t id = 0;
    std::string address;  // "ip:port"
};
class LiveFeed {
public:
    virtual ~LiveFeed() = default;
    // Sends one text frame to every browser on the broadcast list. Throws std::exception when
    // a write fails (the text is handed to the extension as a Python exception).
    virtual void send_message_to_all(const std::string& utf8_text) = 0;
    // Sends one text frame to the browser with this id; throws when it is gone or the write fails.
    virtual void send_message(std::int64_t client_id, const std::string& utf8_text) = 0;
    // The broadcast list, in order of acceptance.
    virtual std::vector<LiveFeedClient> clients() const = 0;
};

// Registers the server and calls
// extension_globals.set_ui_websocket_object_for_extn(lumora.live_feed).
bool set_ui_websocket_object(std::shared_ptr<LiveFeed> server);

// The database handle of the configured back end, handed to
// extension_globals.set_db_connection_for_extn:
//  - SQLite: a worker of its own (lumora.SqliteWorker: execute, executemany, select, commit);
//  - MySQL / PostgreSQL: one pool connection held for ever (lumora.Connection);
//  - SQL Server: the shared connection; pass its lock, which every statement of the
//    extensions then takes for the statement and the reading of its rows.
// `database` is the configured database name (MySQL connections have none selected).
// A failed hand-over is logged (for MySQL as "{}. Unable to set MySQL Connection Object in
// Custom Store") and false is returned; the set-up goes on.
bool set_db_connection(std::shared_ptr<datastore::MultiThread> worker, const std::string& database);
bool set_db_connection(std::shared_ptr<datastore::db::Connection> connection,
                       const std::string& database,
                       std::shared_ptr<std::mutex> shared_lock = nullptr);

// ---- calls into the extensions -----------------------------------------------------------

// custom_store hooks (events/hook_records.h). Return false on a failure (logged).
using events::ReceivedRecord;
using events::SentRecord;
bool call_on_message_received(const ReceivedRecord& record);
bool call_on_message_sent(const SentRecord& record);

// The hook record's date and time text for an epoch time stamp.
std::string hook_datetime(double timestamp);

// Custom device authentication. load_custom_authentication reads and runs the file once (a
// failure is logged, false returned; later calls then fail). The verdict is `accepted` only
// for a result equal to True (True, 1, 1.0); any other result refuses. `failed` means the
// decision itself failed (no custom_authenticate, an exception): the caller sends no verdict.
bool load_custom_authentication(const std::filesystem::path& file);
struct AuthRequest {
    std::string username;
    std::string password;
    std::string clientid;
    std::string ipaddress;
};
enum class AuthVerdict { accepted, refused, failed };
AuthVerdict call_custom_authenticate(const AuthRequest& request);

// Jobs of custom_scheduler.custom_schedules(). A missing file, a failing call or a result that
// is not (flag, list) gives an Error. An item that is not a dict, lacks a valid `time`
// schedule or a callable `job` is left out of `jobs` and said in `skipped`; the items after
// it are still read.
struct JobSchedule {
    enum class Kind { every_seconds, every_hours, daily_at };
    Kind kind = Kind::every_seconds;
    int interval = 1;         // every_seconds, every_hours
    std::string time_of_day;  // daily_at: "HH:MM" or "HH:MM:SS"
};
struct CustomJob {
    JobSchedule schedule;
    std::function<void()> run;  // calls the extension's job; a failure is logged, never thrown
    std::string description;    // the item's printed form, for "Added Custom Schedule Job: {}"
};
struct CustomSchedules {
    bool enabled = false;
    std::vector<CustomJob> jobs;
    std::vector<std::string> skipped;  // why each unusable item was left out, in list order
};
Outcome<CustomSchedules> get_custom_schedules();
// Adds one job to the scheduler, untagged; returns its id. Throws std::invalid_argument when
// the scheduler refuses the schedule.
std::uint64_t add_to_scheduler(base::JobScheduler& scheduler, const CustomJob& job);

// Console pages of custom_ui_server.custom_urls(): the extra paths in list order and the page
// to open after login (nullopt when URL_REDIRECT is a false value).
struct CustomUrls {
    std::vector<std::string> paths;
    std::optional<std::string> url_redirect;
};
Outcome<CustomUrls> get_custom_urls();

// Answer of one custom route function, called with its data (a JSON text; invalid JSON
// counts as an empty object).
struct UrlAnswer {
    enum class Kind { nothing, text, json, bytes };
    Kind kind = Kind::nothing;
    std::string body;  // text: the text (may name a template in ../ui); json: the object's JSON
};
// Calls the function of the first path equal to `path` from the last get_custom_urls().
// nothing: no such path, a failure (logged) or a result that is not a text, bytes or a dict.
UrlAnswer call_custom_url(const std::string& path, const std::string& json_data);

}  // namespace exthost

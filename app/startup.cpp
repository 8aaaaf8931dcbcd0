#include "app/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/console_out.h"
#include "base/logging.h"
#include "base/netaddr.h"
#include "base/process_exit.h"
#include "base/process_threads.h"
#include "base/settings.h"
#include "base/version.h"
#include "broker/broker_object.h"
#include "broker/engine_loader.h"
#include "broker/startup_load.h"
#include "cluster_monitor/cluster_monitor.h"
#include "console/console.h"
#include "datastore/datastore.h"
#include "events/event_records.h"
#include "exthost/extension_host.h"
#include "live/dashboard_cache.h"
#include "live/live_feed.h"
#include "persistence/consumer.h"
#include "persistence/message_delivery.h"
#include "rules/rule_service.h"

namespace app::startup {
namespace {

// Path of the engine library, relative to the working directory.
constexpr const char kEngineLibrary[] = "./../lib/libmqttbroker.so";

// The broker object, built at step 8; it lives as long as the process (the engine calls back
// into it).
std::unique_ptr<broker::MQTTbroker> broker;

// The one way to the database, built at step 4 (null when DB_SERVER names no back end) and
// handed to every module that runs statements.
std::shared_ptr<datastore::Store> store;

// The machine address for the start banner (`ip_addr`), found at step 6.
std::string ip_addr = "<machine-ip>";

// Self-pipe of the interrupt handler: the signal only writes a byte; the main thread, which
// sleeps on the pipe, then runs the shutdown outside signal context.
int interrupt_pipe[2] = {-1, -1};

extern "C" void on_interrupt(int) {
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] auto n = ::write(interrupt_pipe[1], &byte, 1);
    errno = saved;
}

// ---- the steps, in order ---------------------------------------------------------------------

// Step 1: the two loggers from the LOGGING section of application.conf, then the settings.
// A log file that cannot be opened stops here with a message on standard error and status 1;
// settings that cannot be read end the process with status 0.
void build_loggers_and_read_settings() {
    try {
        base::setup_loggers();
        // The lines that carry a message payload are made and written off the engine's threads.
        base::start_log_thread();
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "Broker: cannot start without a log file: %s\n", ex.what());
        base::end_process(1);
    }
    if (!base::globalvar::read_conf()) {
        LOGP_ERROR("Error reading from conf");
        base::print_plain("Error reading from conf. Please refer log.");
        base::end_process(0);
    }
}

// Step 2.
void print_version() {
    base::print_status(base::getVersion());
}

// Step 3: load the engine library (the bridge resolves every entry point with dlopen/dlsym and
// stops the start with a clear message when the library or a symbol is missing); then put
// ./../extensions/ first on the extension search path and load custom_store and
// extension_globals (both must be present).
// A start without its engine would serve nothing: it ends with the loader's text and status 1.
void load_engine_and_extensions() {
    try {
        broker::install_engine(broker::load_engine(kEngineLibrary));
    } catch (const std::exception& ex) {
        LOGP_ERROR("{}", ex.what());
        base::print_status_only(ex.what());
        base::end_process(1);
    }
    // The extension files: a missing or failing custom_store / extension_globals stops the start
    // (the host has logged the failure at ERROR; the console gets the same text).
    exthost::StepResult failed = exthost::start("./../extensions/");
    if (!failed) failed = exthost::load_extension_files();
    if (failed) {
        base::print_status_only(failed->message);
        base::end_process(1);
    }
}

// Step 4: the datastore module: the stored form of the inter-broker password and, when
// persistence is on, the datastore set-up (connect, schema, first rows, every-start upkeep,
// settings mirror) with its own exits.
void set_up_datastore() {
    store = datastore::BrokerDBconfig::setup();
    if (!store) return;
    const auto& ext = store->extension_handle();  // empty with persistence off
    if (ext.worker)
        exthost::set_db_connection(ext.worker, store->database());
    else if (ext.connection)
        exthost::set_db_connection(ext.connection, store->database(), ext.lock);
}

// Step 5: the console side: rule engine with the console queries of the configured back end
// (dashboard counter threads, daily rule reload at 00:01, rule scheduler thread); live-feed
// server bound on ui_ws_port; custom_ui_server extension; Keycloak client when the console
// login is Keycloak; live-feed thread; then the bridge's event queue and process-wide state,
// and the live-feed server handed to extension_globals.
void load_console_side() {
    // Loading the console queries starts the dashboard counters' two window threads; then the
    // rule engine: device lookups, empty rule tables, daily reload at 00:01, scheduler thread.
    live::dashboard_cache::start_threads();
    rules::load_rule_engine(base::globalvar::settings().persistence_enabled ? store : nullptr,
                            base::globalvar::settings().clustering_enabled);

    // Live feed: bind the UI WebSocket port on UI_LISTEN_ADDRESS, all addresses by default (a
    // busy port ends the process), start the live-feed thread and hand the server to the
    // extensions.
    auto feed = live::live_feed::create_server(base::globalvar::settings().ui_ws_port);
    if (auto failure = feed->bind(base::globalvar::settings().ui_listen_address)) {
        base::print_status_only("Websocket Port is Already In Use");
        base::logger_p->info("Websocket Port is Already In Use:{}", *failure);
        base::end_process(0);
    }
    // The console's extra routes: custom_ui_server must be present like the other two files.
    if (exthost::StepResult failed = exthost::load_custom_ui_server()) {
        base::print_status_only(failed->message);
        base::end_process(1);
    }
    // The console queries of the configured back end, for the console thread of step 10.
    if (store) console::load_console(store);
    feed->start_thread();
    exthost::set_ui_websocket_object(feed);
}

// Step 6.
void write_pid_and_find_address() {
    write_pid("Broker.pid");
    ip_addr = base::machine_address();
}

// Step 7 (setpersistence): with persistence on, the event writer thread, then the three
// delivery threads of the configured back end, which run before the broker object is handed to
// them at step 8 (a pass that needs it before then is logged and left to the next).
void start_persistence_threads() {
    if (!base::globalvar::settings().persistence_enabled) return;
    persistence::start_event_writer(store);
    persistence::start_message_delivery(store);
}

// Step 8: the broker object MQTTbroker from its 26 settings; with persistence on, handed to the
// bridge, the stored-message delivery and the rule engine (setbrokerobject, in this order),
// then the rule engine's initial_update.
void build_broker_object() {
    broker = std::make_unique<broker::MQTTbroker>(base::globalvar::settings());
    broker::install_bridge_commands(*broker);
    cluster_monitor::install_peer_messages(*broker);
    broker->set_startup_load(broker::startup_load_for(store));
    broker->set_custom_schedule_jobs(
        [] { rules::add_custom_schedule_jobs(base::job_scheduler()); });
    if (!base::globalvar::settings().persistence_enabled) return;
    broker::setbrokerobject(broker.get());
    persistence::setbrokerobject(broker.get());
    rules::RuleEngine* rules = rules::rule_engine();
    if (!rules) return;  // its load failed and was logged
    rules->setbrokerobject(broker.get());
    // Without its rules the broker would answer no rule at all: a first load that cannot read
    // the rule table stops the start.
    try {
        rules->initial_update();
    } catch (const std::exception& ex) {
        LOGP_ERROR("Unable to load the rules: {}", ex.what());
        base::print_status_only(std::string("Unable to load the rules: ") + ex.what());
        base::end_process(1);
    }
}

// Step 9: connect of the broker object starts the engine and returns its start status. From
// then on the event queue holds the publishers back through the engine when the event writer
// falls behind (EventQueue).
int start_engine() {
    const int status = broker->connect();
    if (broker::engine_installed() && broker::engine_api().pause_publishers) {
        auto pause = broker::engine_api().pause_publishers;
        events::event_queue().set_intake_control(
            [pause](bool paused, int wait_ms) { return pause(paused ? 1 : 0, wait_ms); });
    }
    return status;
}

// Step 10.
void announce_and_start_console() {
    if (base::globalvar::settings().custom_hooks.DATA_INTEGRATION) {
        base::logger_p->info("Data Integration Hook Enabled");
        base::print_status_only("Data Integration Hook Enabled");
    }
    if (!base::globalvar::settings().PAYLOAD_TO_DB) base::print_status("Payload Storage Disabled");
    if (base::globalvar::settings().clustering_enabled) {
        base::logger_p->info("This broker is a part of a Cluster");
        cluster_monitor::enable_broker_monitor(store);
    }
    std::fflush(stdout);
    // The web console and the REST API exist only with persistence on.
    if (base::globalvar::settings().persistence_enabled)
        console::start_console_thread(broker.get());
}

// Step 11.
void act_on_start_status(int connect_status) {
    const base::globalvar::Settings& s = base::globalvar::settings();
    const StartStatusOutcome outcome =
        start_status_outcome(connect_status, s.portno, s.wsport, s.ui_http_port, ip_addr);
    for (const auto& line : outcome.lines) base::print_status(line);
    if (outcome.end_process) base::end_process(0);
}

// Step 12: enable_remote (custom-authentication thread when device authentication is custom),
// enable_datastore (data-integration thread when the hook is set), and with publish limits on
// the publish-count reset thread (update_start_hour_for_publish_limit_interval).
void start_extension_threads() {
    broker->enable_remote();
    broker->enable_datastore();
    if (base::globalvar::settings().publish_limit_enabled)
        base::process_threads().start(
            "publish_count_reset", [] { broker->update_start_hour_for_publish_limit_interval(); });
}

// Step 13: the interrupt handler, then sleep in steps of 200 seconds for ever.
[[noreturn]] void install_interrupt_handler_and_sleep() {
    if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) {
        LOGP_ERROR("Unable to install the interrupt handler: {}", std::strerror(errno));
    } else {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
    }
    for (;;) {
        std::fflush(stdout);
        pollfd p{interrupt_pipe[0], POLLIN, 0};
        if (interrupt_pipe[0] >= 0 && ::poll(&p, 1, 200 * 1000) > 0) signal_handler(SIGINT);
        if (interrupt_pipe[0] < 0) std::this_thread::sleep_for(std::chrono::seconds(200));
    }
}

}  // namespace

bool write_pid(const std::string& file_name) {
    const std::string text = std::to_string(::getpid());
    const int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) LOGP_ERROR("Unable to write the pid file {}: {}", file_name, std::strerror(errno));
    return ok;
}

StartStatusOutcome start_status_outcome(int connect_status, int portno, int wsport,
                                        int ui_http_port, const std::string& machine_address) {
    StartStatusOutcome out;
    if (connect_status == -1) {
        out.lines.push_back(
            fmt::format("Port {0} may in use. Change the MQTT Broker port", portno));
        out.end_process = true;
    } else if (connect_status == -2) {
        out.lines.push_back(fmt::format("TCP Port - {0} ", portno));
        out.lines.push_back(
            fmt::format("WebSocket Port {0} is inaccessible. change the wsport", wsport));
    } else if (connect_status == -3) {
        out.end_process = true;
    } else if (connect_status > 0) {
        out.lines.push_back(fmt::format("TCP Port - {0} \t WebSocket Port - {1} ", portno, wsport));
        out.lines.push_back(
            fmt::format("View your connected devices via your browser at - http://localhost:{0} or "
                        "http://{1}:{0}",
                        ui_http_port, machine_address));
    }
    return out;
}

void signal_handler(int) {
    // Take in no new message, then let the event writer store what the engine has taken in
    // (and so acknowledged), within a bound.
    auto& queue = events::event_queue();
    queue.close_intake(static_cast<int>(shutdown_intake_wait.count()));
    if (base::globalvar::settings().persistence_enabled) {
        const std::uint64_t target = queue.pushed_total();
        if (!queue.wait_done(target, shutdown_drain_time)) {
            const std::uint64_t done = queue.done_total();
            LOGP_ERROR(
                "The event writer did not store every event within {} seconds of the "
                "interrupt: {} events not written",
                shutdown_drain_time.count() / 1000, target > done ? target - done : 0);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    base::print_plain("");
    base::print_status("Shutting Down Server...");
    base::print_status_only("Bye..");
    base::closeLogger(base::logger_p);
    base::closeLogger(base::logger_c);
    base::end_process(0);
}

void run() {
    // Socket writes to a peer that has gone must never end the process.
    std::signal(SIGPIPE, SIG_IGN);

    build_loggers_and_read_settings();          // 1
    print_version();                            // 2
    load_engine_and_extensions();               // 3
    set_up_datastore();                         // 4
    load_console_side();                        // 5
    write_pid_and_find_address();               // 6
    start_persistence_threads();                // 7
    build_broker_object();                      // 8
    const int connect_status = start_engine();  // 9
    announce_and_start_console();               // 10
    act_on_start_status(connect_status);        // 11
    start_extension_threads();                  // 12
    install_interrupt_handler_and_sleep();      // 13
}

}  // namespace app::startup

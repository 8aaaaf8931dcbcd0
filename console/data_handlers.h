#pragma once
// The console's data handlers: the JSON routes behind the pages for dashboards, devices,
// topics, the error log, commands to devices, broker properties, broker settings and the TLS
// switch (and, with the widget queries, dashboards of widgets).
//
// add_data_handlers puts every handler into a HandlerSet under its route-table name
// ("getTopicList", "GetDeviceList", "TopicCommandSend", "BrokerConf", "SetBrokerTLS", ...).
// Each runs on the console thread after the server's user check, reads its arguments by name
// (Request::arg: last value, surrounding blanks removed), calls one console query or one command
// of the broker object, and answers. A handler never throws: every failure is logged on
// logger_p and answered with the route's failure answer (an empty 200, the server's error page,
// or a fixed JSON object). Failure texts of drivers, SQL or hosts go to the log only, never into
// an answer.
//
// Files: data_handlers.cpp (arguments, topic page, devices, commands, error log, broker
// properties, registration), data_dashboards.cpp (the three dashboards), data_widgets.cpp
// (dashboards of widgets, the widget form, the export, the zoom page), data_settings.cpp
// (broker settings and the TLS switch), tls_switch.cpp (the settings-file edit of the switch).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "console/handler.h"

namespace commands {
class ConsoleCommands;
}
namespace console_queries {
class Queries;
}
namespace live::dashboard_cache {
class DashboardCounters;
}

namespace console {

// What the data handlers are built from. Every pointer and function may be empty when the
// process has no such object; a handler that needs a missing one answers its failure answer.
// The objects must outlive the HandlerSet.
struct DataServices {
    // The console queries of the configured back end.
    console_queries::Queries* queries = nullptr;
    // The broker object, whose console commands the handlers call.
    commands::ConsoleCommands* broker = nullptr;
    // The event writer's clearing of an offline client's pending messages (cleanmsgqueue).
    std::function<bool(const std::string& client_id)> clean_message_queue;
    // The dashboard counters of the metric dashboard.
    live::dashboard_cache::DashboardCounters* counters = nullptr;
    // Cluster mode: the metric dashboard then never fills the counters from the database.
    bool clustering_enabled = false;
    // The CA certificate file the process read at start. GET /brokerConf shows this file's
    // text in the CA row, never the file the (editable) row names. Nothing: the row stays.
    std::optional<std::string> ca_certificate_path;
    // The settings file the TLS switch rewrites (./../conf/mqtt.conf).
    std::string mqtt_conf_path;
    // Ends the process after the TLS switch has answered (end_process, process_exit.h).
    std::function<void(int status)> exit_process;
    // The folder of the page templates (the zoom page of a widget).
    std::string ui_dir = "../ui";
};

// The services of the running process: the bound console queries, the registered broker
// object, the event writer's queue clearing, the process's dashboard counters and the settings.
DataServices process_data_services(console_queries::Queries* queries,
                                   commands::ConsoleCommands* broker, const std::string& ui_dir);

// Adds every data handler to `set`.
void add_data_handlers(HandlerSet& set, const DataServices& services);

}  // namespace console

/*
 * Turns engine error codes into display texts from the engine's fixed table and sends each
 * reported error to the live feed, to the dashboard's error list and to the event queue. It also
 * routes engine log lines to logger_c by level. demo_error uses engine_error_text as its only
 * lookup. A failed live-feed send is logged on its own and does not stop the event record.
 */
#include "bridge/engine_errors.h"

#include "base/logging.h"
#include "base/settings.h"
#include "bridge/engine_args.h"
#include "bridge/feed_messages.h"
#include "events/event_records.h"
#include "live/dashboard_cache.h"
#include "live/live_feed.h"

namespace bridge {

std::span<const EngineErrorRow> engine_error_rows() {
    return mqttbroker::errors::table;
}

// A linear scan with exact comparison, where the first matching row wins. For example, an unknown
// code with details "" gives {"ERROR", "Internal Server Error"}, and with details "x" it gives
// {"ERROR", "x"}.
EngineErrorText engine_error_text(std::string_view code, std::string_view details) {
    for (const auto& row : mqttbroker::errors::table)
        if (row.code == code) return {std::string(row.error), std::string(row.detail)};
    return {"ERROR", details.empty() ? "Internal Server Error" : std::string(details)};
}

void demo_error(const char* strerr, std::size_t strerr_len, const char* clientid,
                std::size_t clientid_len, double time_stamp, const char* ipaddr,
                std::size_t ipaddr_len, const char* details, std::size_t details_len) {
    try {
        const std::string code = text_of(strerr, strerr_len);
        const std::string client = text_of(clientid, clientid_len);
        const std::string ip = text_of(ipaddr, ipaddr_len);
        const std::string engine_details = text_of(details, details_len);
        const EngineErrorText text = engine_error_text(code, engine_details);
        const std::string message =
            errorlog_message(text.error, text.detail, client, time_stamp, ip);
        // The dashboard error list is kept only with clustering off, with the stamp truncated to
        // seconds.
        if (!base::globalvar::settings().clustering_enabled)
            live::dashboard_cache::counters().on_error(client, text.detail, ip,
                                                       static_cast<std::int64_t>(time_stamp));
        try {
            live::live_feed::send_message_to_all(message);
        } catch (const std::exception& e) {
            LOGP_ERROR("{},{}", e.what(), message);
        }
        // The record keeps the raw code and the engine's details, not the texts looked up above.
        if (base::globalvar::settings().persistence_enabled)
            events::event_queue().push(
                events::QverrEvent{code, client, time_stamp, ip, engine_details});
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void logging_module(int log_type, const char* msg, const char* filename, const char* func_name,
                    int line_no) {
    const char* m = msg ? msg : "";
    const char* file = filename ? filename : "";
    const char* func = func_name ? func_name : "";
    // Levels 1 to 5 map to debug, info, warn, error and critical. Only info leaves out the file,
    // function and line prefix.
    switch (log_type) {
        case 1:
            base::logger_c->debug("[{}:{}:{}] - {}", file, func, line_no, m);
            break;
        case 2:
            base::logger_c->info("{}", m);
            break;
        case 3:
            base::logger_c->warn("[{}:{}:{}] - {}", file, func, line_no, m);
            break;
        case 4:
            base::logger_c->error("[{}:{}:{}] - {}", file, func, line_no, m);
            break;
        case 5:
            base::logger_c->critical("[{}:{}:{}] - {}", file, func, line_no, m);
            break;
        default:
            break;  // -1 and unknown levels write nothing
    }
}

}  // namespace bridge

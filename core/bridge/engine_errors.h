#pragma once
// Engine error codes and engine log lines: the callbacks demo_error and logging_module that
// the engine calls from its own threads.
//
// demo_error turns an engine error code into an `errorlog` live-feed message (feed_messages.h),
// an entry of the dashboard's error list (cluster mode off) and, with persistence on, a `qverr`
// event record.
// logging_module writes one engine log line to logger_c.
//
// Both may run on several engine threads at once; neither blocks (the live feed queues).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "engine/include/mqttbroker_errors.hpp"

namespace bridge {

struct EngineErrorText {
    std::string error;
    std::string detail;
};

// One row of the engine error table: a code with the texts the live feed shows.
using EngineErrorRow = mqttbroker::errors::Row;
// The table, in its fixed order (the console's error log knows its first ten codes).
std::span<const EngineErrorRow> engine_error_rows();

// The error and detail texts of a code (compared exactly). A code outside the table gives
// "ERROR" and the engine's details, or "Internal Server Error" when those are empty.
EngineErrorText engine_error_text(std::string_view code, std::string_view details);

// Engine callbacks (mqttbroker_demo_error_cb, mqttbroker_logging_module_cb).
void demo_error(const char* strerr, std::size_t strerr_len, const char* clientid,
                std::size_t clientid_len, double time_stamp, const char* ipaddr,
                std::size_t ipaddr_len, const char* details, std::size_t details_len);
void logging_module(int log_type, const char* msg, const char* filename, const char* func_name,
                    int line_no);

}  // namespace bridge

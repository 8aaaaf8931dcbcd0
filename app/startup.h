#pragma once
// Process start-up and shutdown (`Broker`).
//
// run() brings the process up in its fixed order; each stage is one step function in
// startup.cpp, called in this order and nowhere else:
//    1 build_loggers_and_read_settings   7 start_persistence_threads
//    2 print_version                     8 build_broker_object
//    3 load_engine_and_extensions        9 start_engine            -> engine start status
//    4 set_up_datastore                 10 announce_and_start_console
//    5 load_console_side                11 act_on_start_status
//    6 write_pid_and_find_address       12 start_extension_threads
//                                       13 install_interrupt_handler_and_sleep (never returns)
// A later stage is filled in inside its step function; the order is not changed.
// Every exit path goes through end_process() (process_exit.h).

#include <chrono>
#include <string>
#include <vector>

namespace app::startup {

// Writes the process id in decimal, without a line end, replacing the file's content.
// Returns false (and logs) when the file cannot be written.
bool write_pid(const std::string& file_name);

// What the start status of the engine gives: the status lines to print (each after the time
// prefix, then logged) and whether the process then ends (with status 0).
struct StartStatusOutcome {
    std::vector<std::string> lines;
    bool end_process = false;
};
StartStatusOutcome start_status_outcome(int connect_status, int portno, int wsport,
                                        int ui_http_port, const std::string& machine_address);

// How long the shutdown waits for the engine to finish the PUBLISH packets it is handling,
// and then for the event writer to store the event queue.
inline constexpr std::chrono::milliseconds shutdown_intake_wait{2000};
inline constexpr std::chrono::milliseconds shutdown_drain_time{10000};

// The interrupt handler's work. First the engine takes in no new message (the intake of
// PUBLISH packets is paused for good, and the packets being handled are finished, at most
// shutdown_intake_wait); with persistence on, the event writer then stores every event queued
// until then, at most shutdown_drain_time (an ERROR line tells how many were left when that
// was not enough). Then: wait 0.2 s, print an empty line, "Shutting Down Server..." (printed
// and logged), "Bye.." (printed only), close both loggers, end with status 0.
[[noreturn]] void signal_handler(int signum);

// The whole start-up; returns only through end_process().
[[noreturn]] void run();

}  // namespace app::startup

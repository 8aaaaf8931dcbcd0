#pragma once
// Restoring the broker's stored state at start: with relational persistence on, the database
// is the broker's memory of its persistent sessions and retained messages, and the start-up
// load (startup_load.h) hands them back to the engine before the first client is served
// (Get_Broker_Id runs before the engine accepts a connection).
//
// What is restored:
//   sessions      every customer_x_clients row with clean_session 0 (MQTT 3.1.1 clean session
//                 0; MQTT 5 a session expiry interval above 0, which the event writer stores so),
//                 with its active_subscriptions rows (QoS, sub_options, the subscription
//                 identifier of its properties). MQTT 3.1.1 sessions never expire. An MQTT 5
//                 session has the session expiry interval of its stored properties (those of
//                 its disconnect, or of its connect when the broker ended while it was
//                 connected), capped by the server's session_expiry_interval, less the time
//                 since its stored time stamp (its disconnect time; for a session that was
//                 connected when the broker ended, the restart: the client reset of the set-up
//                 stores that). A session whose expiry ran out while the broker was down is not
//                 restored, and its rows are cleared as at the end of a session: its
//                 subscriptions and will are deleted, its log rows and unfinished messages set
//                 to 9. In cluster mode only the clients whose broker_ip is this node's.
//   retained      every last_retained_messages row with a message, with its QoS and MQTT 5
//                 properties; a message expiry interval counts from its stored publication
//                 time (an expired one is skipped). Only with PAYLOAD_TO_DB on: with it off
//                 the table holds only some of the retained messages (those of QoS 2), and an
//                 older one there would stand for a newer one that was never stored. In cluster
//                 mode every node restores all of them (each node holds every retained message
//                 of the cluster, the peers forward them).
// A restored session starts with nothing in flight: the stored-message delivery owns the rows
// an earlier run left unfinished and sends them once the client is back.
//
// Runs on the engine's starting thread inside Get_Broker_Id; the whole load is two engine
// calls (restore_sessions, restore_retained), each one pass over its list.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "broker/broker_object.h"
#include "datastore/db.h"

namespace broker {

struct RestoreSteps {
    std::function<std::vector<datastore::db::Row>(const std::string& sql,
                                                  const datastore::db::Params& params)>
        select;
    std::function<void(const std::string& sql, const datastore::db::Params& params)> execute;
    std::function<void()> commit;
};

struct RestoreCounts {
    std::size_t sessions = 0;       // restored
    std::size_t subscriptions = 0;  // of the restored sessions
    std::size_t expired = 0;        // sessions dropped: their expiry ran out
    std::size_t retained = 0;       // retained messages restored
};

// The seconds an MQTT 5 session has left at `now_ms`: its stored properties' session expiry
// interval (capped by `cap` when above 0) less the time since `stored_ms`; 0xFFFFFFFF never
// expires, 0 expired or no session.
std::uint32_t remaining_session_expiry(const std::string& properties, std::uint32_t cap,
                                       std::int64_t stored_ms, std::int64_t now_ms);

// Reads the stored sessions and retained messages through `steps` and restores them into the
// engine of `broker` (see the top of this file). Logs what it restored at INFO.
RestoreCounts restore_stored_state(MQTTbroker& broker, const RestoreSteps& steps,
                                   std::int64_t now_ms);

}  // namespace broker

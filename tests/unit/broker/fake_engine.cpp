/*
 * Provides a recording engine for the broker tests. Each entry point takes a mutex, turns its
 * pointer-and-length arguments into strings, appends them to a vector in one shared Record, and
 * returns that Record's configured answer. The entry points are gathered once into a constant
 * EngineApi table, which api() hands out. reset() replaces the whole Record with a fresh default
 * one, clearing both the recorded calls and the configured answers. record() returns the Record
 * without taking the mutex, so it should be read after the calls under test have returned.
 */
#include "fake_engine.h"

#include <algorithm>

namespace fake_engine {
namespace {

// The shared state written by every recording entry point and read by tests through record().
Record g_record;
// Guards g_record against entry points called from other threads.
std::mutex g_mutex;

// A null pointer gives an empty string whatever n is, so absent and empty arguments are recorded
// alike.
std::string text(const char* p, size_t n) {
    return p ? std::string(p, n) : std::string();
}
// Byte buffers are copied as is, including zero bytes.
std::string bytes(const uint8_t* p, size_t n) {
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Only the named start arguments are recorded; the unnamed ones are accepted and dropped.
mqttbroker_listener fake_start(
    int portno, int wsport, int authentication_type, const char* custom_path, int,
    const char* prefix, int, mqttbroker_onconnect_will_cb, mqttbroker_onconnect_cb,
    mqttbroker_custom_onconnect_will_cb, mqttbroker_custom_onconnect_cb, mqttbroker_ondisconnect_cb,
    mqttbroker_on_recv_publish_cb, mqttbroker_on_send_publish_cb, mqttbroker_on_ack_cb,
    mqttbroker_onsubscribe_cb, mqttbroker_onunsub_cb, mqttbroker_get_broker_id_cb get_broker_id,
    mqttbroker_demo_error_cb, int systopic, int systimer, mqttbroker_logging_module_cb,
    int log_level, uint32_t, int, int, uint32_t, int, int, int, int, int, int, const char* cert,
    const char* key, const char* ca, int topic_acl_enabled, int sparkplug_aware,
    int publish_interval, int64_t publish_limit, int data_interval, int64_t data_limit,
    int is_password_hashed) {
    std::string id;
    int status;
    {
        std::lock_guard lock(g_mutex);
        g_record.starts.push_back({portno, wsport, authentication_type, custom_path, prefix, cert,
                                   key, ca, systopic, systimer, log_level, topic_acl_enabled,
                                   sparkplug_aware, publish_interval, publish_limit, data_interval,
                                   data_limit, is_password_hashed});
        // The id and status are copied under the lock so the callback below can run without
        // holding it. A callback that re-entered an entry point would otherwise block on the same
        // non-recursive mutex.
        id = g_record.broker_id;
        status = g_record.start_status;
    }
    // Hands the configured broker id, default "broker-1", to the caller through its callback, if
    // one was passed.
    if (get_broker_id) get_broker_id(id.data(), id.size());
    // The listener carries the configured start_status, default 2, with the ports as requested.
    return {status, portno, wsport};
}

// A publish to subscribers as recorded; the caller holds g_mutex.
PublishCall subscribers_call(const char* u, size_t ul, const char* c, size_t cl, const char* t,
                             size_t tl, const uint8_t* p, size_t pl, int qos, int retain) {
    // Fills only the fields shared by the distributed and console publishes; packetid, dup and
    // time_stamp stay 0 unless the caller sets them.
    PublishCall call;
    call.username = text(u, ul);
    call.clientid = text(c, cl);
    call.topic = text(t, tl);
    call.payload = bytes(p, pl);
    call.qos = qos;
    call.retain = retain;
    return call;
}

int fake_distributed(const char* u, size_t ul, const char* c, size_t cl, const char* t, size_t tl,
                     const uint8_t* p, size_t pl, int qos, int retain, int packetid, int dup,
                     double ts, mqttbroker_on_send_publish_cb) {
    std::lock_guard lock(g_mutex);
    PublishCall call = subscribers_call(u, ul, c, cl, t, tl, p, pl, qos, retain);
    // Only the distributed publish carries a packet id, duplicate flag and timestamp.
    call.packetid = packetid;
    call.dup = dup;
    call.time_stamp = ts;
    g_record.distributed_publishes.push_back(call);
    return g_record.publish_result;
}

int fake_console(const char* u, size_t ul, const char* c, size_t cl, const char* t, size_t tl,
                 const uint8_t* p, size_t pl, int qos, int retain, mqttbroker_on_send_publish_cb) {
    std::lock_guard lock(g_mutex);
    // Console publishes go to their own list, so tests can tell them apart from the other two
    // kinds.
    g_record.console_publishes.push_back(subscribers_call(u, ul, c, cl, t, tl, p, pl, qos, retain));
    return g_record.publish_result;
}

int fake_private(const char* u, size_t ul, const char* c, size_t cl, const char* t, size_t tl,
                 const uint8_t* p, size_t pl, int qos, int retain, int packetid, int dup,
                 mqttbroker_on_send_publish_cb, uint32_t sid, int pfi, int alias, uint32_t mei,
                 const uint8_t* up, size_t upl, const uint8_t* cd, size_t cdl, const char* ct,
                 size_t ctl, const char* rt, size_t rtl) {
    std::lock_guard lock(g_mutex);
    // The fields follow PublishCall's member order, from subscription_identifier through
    // response_topic; the final 0 fills time_stamp.
    g_record.private_publishes.push_back(
        {text(u, ul), text(c, cl), text(t, tl), bytes(p, pl), qos, retain, packetid, dup, sid, pfi,
         alias, mei, bytes(up, upl), bytes(cd, cdl), text(ct, ctl), text(rt, rtl), 0});
    return g_record.publish_result;
}

// The first string argument is ignored; only the client id, packet id and ack type are kept.
int fake_ack(const char*, size_t, const char* c, size_t cl, int packetid, int acktype,
             mqttbroker_on_ack_cb) {
    std::lock_guard lock(g_mutex);
    g_record.acks.push_back({text(c, cl), packetid, acktype});
    return g_record.ack_result;
}

int fake_disconnect(const char*, size_t, const char* c, size_t cl, int reason,
                    mqttbroker_ondisconnect_cb) {
    std::lock_guard lock(g_mutex);
    g_record.disconnects.push_back({text(c, cl), reason});
    return g_record.disconnect_result;
}

// Records nothing and always reports 0.
int fake_force(const char*, size_t) {
    return 0;
}

// Fixed properties: maximum QoS 2 and receive maximum 100, with every other field zeroed.
mqttbroker_server_properties fake_properties() {
    mqttbroker_server_properties p{};
    p.maximum_qos = 2;
    p.receive_maximum = 100;
    return p;
}

// The first string, t, is recorded as acl_type, which holds a client id or username depending on
// isClientid.
int fake_acl(int update, int isClientid, size_t tl, const char* t, int pa, size_t ptl,
             const char* pt, int sa, size_t stl, const char* st) {
    std::lock_guard lock(g_mutex);
    g_record.acls.push_back(
        {update, isClientid, text(t, tl), pa, text(pt, ptl), sa, text(st, stl)});
    return g_record.acl_result;
}

void fake_credential(const char* u, size_t ul, const char* p, size_t pl, const char* c, size_t cl,
                     int addordel) {
    std::lock_guard lock(g_mutex);
    // The third string is stored as the pattern.
    g_record.credentials.push_back({text(u, ul), text(p, pl), text(c, cl), addordel});
}

void fake_limits(size_t cl, const char* c, int interval, int64_t limit, int is_delete) {
    std::lock_guard lock(g_mutex);
    g_record.limits.push_back({text(c, cl), interval, limit, is_delete});
}

// The engine's reset entry point only counts its calls; it does not clear the record the way
// fake_engine::reset() does.
void fake_reset() {
    std::lock_guard lock(g_mutex);
    ++g_record.resets;
}

// Keeps only what the tests compare; the password, timestamps and other arguments are dropped.
void fake_verdict(const char* u, size_t ul, const uint8_t*, size_t, const char* c, size_t cl,
                  const char* wt, size_t wtl, const uint8_t* wm, size_t wml, int wq, int wr, int,
                  double, const char*, size_t, int Type, int64_t clientfd, int, int auth_failed,
                  int status, int64_t fd_iset) {
    std::lock_guard lock(g_mutex);
    g_record.verdicts.push_back({text(u, ul), text(c, cl), text(wt, wtl), bytes(wm, wml), wq, wr,
                                 Type, auth_failed, status, clientfd, fd_iset});
}

int fake_held(int64_t clientfd, int64_t) {
    std::lock_guard lock(g_mutex);
    const auto& gone = g_record.gone;
    // Answers 0 for a descriptor listed in gone and 1 for any other; the second argument is
    // ignored.
    return std::find(gone.begin(), gone.end(), clientfd) == gone.end() ? 1 : 0;
}

void fake_persistence(int enabled) {
    std::lock_guard lock(g_mutex);
    // Each value is paired with the number of starts made so far. For example, a pair (1, 0) shows
    // persistence was set before the first start.
    g_record.persistence.emplace_back(enabled, g_record.starts.size());
}

// Built once by an immediately invoked lambda. The brace list fills EngineApi members in
// declaration order, so its order must match that struct. console_publish is then set by name.
const broker::EngineApi g_api = [] {
    broker::EngineApi a{fake_start,      fake_distributed, fake_private,    fake_ack,
                        fake_disconnect, fake_force,       fake_properties, fake_acl,
                        fake_credential, fake_limits,      fake_reset,      fake_verdict,
                        fake_held,       nullptr,          fake_persistence};
    a.console_publish = fake_console;
    return a;
}();

}  // namespace

// No lock is taken here.
Record& record() {
    return g_record;
}
void reset() {
    std::lock_guard lock(g_mutex);
    // Also restores the default answers, gone list and broker id that a test may have changed.
    g_record = Record{};
}
// Every call returns the same table, so tests can take its address or copy it and replace single
// entries.
const broker::EngineApi& api() {
    return g_api;
}

}  // namespace fake_engine

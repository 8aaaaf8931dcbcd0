/*
 * mqttbroker.h - C interface of libmqttbroker, the MQTT 3.1.1 / 5 engine.
 *
 * The management server loads libmqttbroker.so with dlopen, resolves every
 * entry point below with dlsym, and starts the engine with start_broker().
 * The engine speaks MQTT to the clients on its own I/O threads (one per core)
 * and reports every client event through the callbacks handed to
 * start_broker().
 *
 * Conventions
 *  - Texts pass as a pointer and a length in bytes (UTF-8); they need not be
 *    NUL-terminated. A NULL pointer with length 0 is the empty / absent text.
 *    Payloads, passwords and correlation data are bytes with their length.
 *  - Paths and the client-id prefix of start_broker() are NUL-terminated.
 *  - Every pointer handed to a callback is valid only while that callback
 *    runs; copy what you keep.
 *  - Time stamps are epoch seconds (double, with fraction).
 *
 * Threading
 *  - Callbacks run on the engine's I/O threads, possibly several at once
 *    (for different clients). Events of one client arrive in order, on one
 *    thread at a time. A callback must return quickly and must not block.
 *  - The engine holds no lock of its own while a callback runs. Every entry
 *    point may be called from any thread, including from inside any callback.
 *  - Entry points never block on network I/O: work for a connection is
 *    handed to that connection's strand. Their return value tells whether the
 *    work could be handed over (for example whether the client is connected).
 *
 * TLS
 *  - TLS is on when both `Certificate` and `Key` of start_broker() are
 *    non-empty paths; then the TCP listener speaks MQTT over TLS and the
 *    WebSocket listener speaks WebSocket over TLS. With empty paths (or NULL)
 *    TLS is off. `CertAuth`, when non-empty, is the CA file that a client
 *    certificate must verify against; a client that presents no certificate
 *    is still accepted (authentication is by credentials).
 */
#ifndef LUMORA_MQTTBROKER_H
#define LUMORA_MQTTBROKER_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define MQTTBROKER_API __attribute__((visibility("default")))
#else
#define MQTTBROKER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Property record                                                           */
/* ------------------------------------------------------------------------ */

/*
 * A property record is the MQTT 5 properties of one packet, keyed by
 * property name. A field counts only when its bit is set in `present`.
 * The bridge turns the record into a JSON object whose keys are the field
 * names below, in the order of the fields (the "engine's order"), taking only
 * the present ones. MQTT 3.1.1 packets have no record: the callbacks get
 * NULL ("nothing"), except on_send_publish, which always gets a record
 * (possibly with `present` == 0).
 *
 * `user_property` is the packet's raw user-property bytes: a sequence of
 * entries, each the byte 38 (0x26) followed by two strings, name and value,
 * each a two-byte big-endian length and that many bytes, exactly as they
 * appear in an MQTT 5 property block, in packet order.
 *
 * `subscription_identifier` is the first subscription identifier of the
 * packet; a PUBLISH sent to a client that matched several subscriptions also
 * lists all of them in `subscription_identifiers`.
 */
enum {
    MQTTBROKER_PROP_PAYLOAD_FORMAT_INDICATOR = 1u << 0,
    MQTTBROKER_PROP_MESSAGE_EXPIRY_INTERVAL = 1u << 1,
    MQTTBROKER_PROP_TOPIC_ALIAS = 1u << 2,
    MQTTBROKER_PROP_SUBSCRIPTION_IDENTIFIER = 1u << 3,
    MQTTBROKER_PROP_CORRELATION_DATA = 1u << 4,
    MQTTBROKER_PROP_CONTENT_TYPE = 1u << 5,
    MQTTBROKER_PROP_RESPONSE_TOPIC = 1u << 6,
    MQTTBROKER_PROP_USER_PROPERTY = 1u << 7,
    MQTTBROKER_PROP_SESSION_EXPIRY_INTERVAL = 1u << 8,
    MQTTBROKER_PROP_REASON_CODE = 1u << 9,
    MQTTBROKER_PROP_WILL_DELAY_INTERVAL = 1u << 10,
    MQTTBROKER_PROP_RECEIVE_MAXIMUM = 1u << 11,
    MQTTBROKER_PROP_MAXIMUM_PACKET_SIZE = 1u << 12,
    MQTTBROKER_PROP_TOPIC_ALIAS_MAXIMUM = 1u << 13,
    MQTTBROKER_PROP_REQUEST_RESPONSE_INFORMATION = 1u << 14,
    MQTTBROKER_PROP_REQUEST_PROBLEM_INFORMATION = 1u << 15,
    MQTTBROKER_PROP_AUTHENTICATION_METHOD = 1u << 16,
    MQTTBROKER_PROP_REASON_STRING = 1u << 17
};

typedef struct mqttbroker_properties {
    uint32_t present; /* MQTTBROKER_PROP_* bits */
    uint8_t payload_format_indicator;
    uint32_t message_expiry_interval;
    uint16_t topic_alias;
    uint32_t subscription_identifier;
    const uint8_t* correlation_data;
    size_t correlation_data_len;
    const char* content_type;
    size_t content_type_len;
    const char* response_topic;
    size_t response_topic_len;
    const uint8_t* user_property;
    size_t user_property_len;
    uint32_t session_expiry_interval;
    uint8_t reason_code; /* DISCONNECT reason code (ondisconnect) */
    uint32_t will_delay_interval;
    uint16_t receive_maximum;
    uint32_t maximum_packet_size;
    uint16_t topic_alias_maximum;
    uint8_t request_response_information;
    uint8_t request_problem_information;
    const char* authentication_method;
    size_t authentication_method_len;
    const char* reason_string;
    size_t reason_string_len;
    /* All subscription identifiers (see above); NULL / 0 when none. */
    const uint32_t* subscription_identifiers;
    size_t subscription_identifier_count;
    /*
     * onsubscribe only: the options of the reported topic filter, the bits of
     * its SUBSCRIBE options byte without the QoS (MQTTBROKER_SUB_*). Not a
     * property: no `present` bit, and not part of the JSON object.
     */
    uint8_t subscription_options;
} mqttbroker_properties;

/* Subscription options bits (the SUBSCRIBE options byte's, QoS left out). */
enum {
    MQTTBROKER_SUB_NO_LOCAL = 0x04,
    MQTTBROKER_SUB_RETAIN_AS_PUBLISHED = 0x08,
    MQTTBROKER_SUB_RETAIN_HANDLING_MASK = 0x30 /* retain handling 0, 1, 2 shifted left by 4 */
};

/* Live MQTT 5 server properties, the result of get_broker_properties(). */
typedef struct mqttbroker_server_properties {
    uint32_t session_expiry_interval;
    uint16_t receive_maximum;
    uint8_t maximum_qos;
    uint32_t maximum_packet_size;
    uint16_t topic_alias_maximum;
    uint16_t server_keep_alive;
    uint8_t retain_available;
    uint8_t wildcard_subscription_available;
    uint8_t subscription_identifiers_available;
    uint8_t shared_subscription_available;
} mqttbroker_server_properties;

/* What start_broker() returns: `status` first, then the ports bound. */
typedef struct mqttbroker_listener {
    /*
     * -1 the TCP port is in use (nothing runs), -2 the WebSocket port could
     * not be used (TCP runs on), -3 the engine could not start for another
     * reason or is already running (TLS files unreadable, ...),
     * above 0 running (the number of listeners running).
     */
    int status;
    int tcp_port; /* port actually bound (useful when 0 was asked), 0 if none */
    int ws_port;  /* port actually bound, 0 if none */
} mqttbroker_listener;

/* ------------------------------------------------------------------------ */
/* Callback types                                                            */
/* ------------------------------------------------------------------------ */

/*
 * Common argument meanings:
 *  version      protocol level: 3 MQTT 3.1, 4 MQTT 3.1.1, 5 MQTT 5.
 *  Type         the client's protocol type: the same number as `version`
 *               (5 for MQTT 5).
 *  cleansession 0 or 1 (clean start for MQTT 5).
 *  clientfd     the connection id: unique for the life of the engine,
 *               never reused; handed back unchanged with RUVOAuth().
 *  fd_iset      the index of the I/O thread that serves the connection;
 *               handed back unchanged with RUVOAuth().
 *  qos          0, 1, 2.
 */

/* A client with a last will connected (connect accepted, CONNACK sent). */
typedef void (*mqttbroker_onconnect_will_cb)(
    const char* username, size_t username_len, const uint8_t* password, size_t password_len,
    const char* clientid, size_t clientid_len, const char* willtopic_name,
    size_t willtopic_name_len, const uint8_t* willmessage, size_t willmessage_len,
    int willtopic_qos, int willretain, int cleansession, int keep_alive, double time_stamp,
    const char* ipaddr, size_t ipaddr_len, int Type, int64_t clientfd, int64_t fd_iset, int version,
    const mqttbroker_properties* properties, const mqttbroker_properties* will_properties);

/* A client without a last will connected. */
typedef void (*mqttbroker_onconnect_cb)(const char* username, size_t username_len,
                                        const uint8_t* password, size_t password_len,
                                        const char* clientid, size_t clientid_len, int cleansession,
                                        int keep_alive, double time_stamp, const char* ipaddr,
                                        size_t ipaddr_len, int Type, int64_t clientfd,
                                        int64_t fd_iset, int version,
                                        const mqttbroker_properties* properties);

/*
 * Custom authentication (authentication_type 2): the connect is held, no
 * CONNACK is sent, until RUVOAuth() brings the verdict for (clientfd,
 * fd_iset) or the hold times out (the client is then refused as not
 * authorized). After an accepting verdict the ordinary onconnect /
 * onconnect_will callback follows. The number of connects held at once is
 * bounded (see connect_is_held() below).
 */
typedef void (*mqttbroker_custom_onconnect_will_cb)(
    const char* username, size_t username_len, const uint8_t* password, size_t password_len,
    const char* clientid, size_t clientid_len, const char* willtopic_name,
    size_t willtopic_name_len, const uint8_t* willmessage, size_t willmessage_len,
    int willtopic_qos, int willretain, int cleansession, int keep_alive, double time_stamp,
    const char* ipaddr, size_t ipaddr_len, int Type, int64_t clientfd, int64_t fd_iset,
    int version);

typedef void (*mqttbroker_custom_onconnect_cb)(const char* username, size_t username_len,
                                               const uint8_t* password, size_t password_len,
                                               const char* clientid, size_t clientid_len,
                                               int cleansession, int keep_alive, double time_stamp,
                                               const char* ipaddr, size_t ipaddr_len, int Type,
                                               int64_t clientfd, int64_t fd_iset, int version);

/*
 * A connected client (one for which onconnect / onconnect_will was called)
 * is gone. mode: 0 the client sent DISCONNECT, 1 the connection was lost or
 * timed out (keep-alive, protocol error, malformed packet), 3 the broker
 * disconnected it (disconnect_fromui, force_disconnect_client, refused
 * packet), 4 taken over by a new connection with the same client id.
 * properties: the DISCONNECT packet's properties (MQTT 5; `reason_code` is
 * the reason code sent or received), NULL for MQTT 3.1.1. For MQTT 5 the
 * record always carries session_expiry_interval: the session's expiry in
 * effect when the connection ended (as granted at connect, or as the
 * DISCONNECT changed it), from which a stored session's expiry is counted.
 */
typedef void (*mqttbroker_ondisconnect_cb)(const char* username, size_t username_len,
                                           const char* clientid, size_t clientid_len, int mode,
                                           int cleansession, int keep_alive, double time_stamp,
                                           const char* ipaddr, size_t ipaddr_len, int64_t fd_iset,
                                           int version, const mqttbroker_properties* properties);

/*
 * A PUBLISH from a client, accepted by the engine: once per message (a QoS 2
 * resend with DUP of a packet id still in flight is not reported again).
 * status: 1. topic_name is the full topic (a topic alias is resolved).
 */
typedef void (*mqttbroker_on_recv_publish_cb)(const char* username, size_t username_len,
                                              const char* clientid, size_t clientid_len,
                                              const char* topic_name, size_t topic_name_len,
                                              const uint8_t* message, size_t message_len, int qos,
                                              int retain, int packetid, int status,
                                              double time_stamp, int version,
                                              const mqttbroker_properties* properties);

/*
 * A PUBLISH to a client: status 1 written to the client, 0 not sent (the
 * client is offline, its session holds no connection, or the write failed).
 * packetid is the packet id used (0 for QoS 0). For a subscriber whose
 * persistent session is offline the engine does not queue the message: it
 * reports it here with status 0 and a packet id taken from that session, and
 * the management server resends it later (private_publish with that id).
 */
typedef void (*mqttbroker_on_send_publish_cb)(const char* username, size_t username_len,
                                              const char* clientid, size_t clientid_len,
                                              const char* topic_name, size_t topic_name_len,
                                              const uint8_t* message, size_t message_len, int qos,
                                              int retain, int packetid, int status,
                                              double time_stamp,
                                              const mqttbroker_properties* properties);

/*
 * An acknowledgement sent to (ack_send_or_recv 1) or received from (0) a
 * client. packettype: 4 PUBACK, 5 PUBREC, 6 PUBREL, 7 PUBCOMP, 9 SUBACK,
 * 11 UNSUBACK. status: 1 done, 0 failed (could not be sent, or a received
 * ack for an unknown packet id).
 */
typedef void (*mqttbroker_on_ack_cb)(const char* username, size_t username_len,
                                     const char* clientid, size_t clientid_len, int packettype,
                                     int packetid, int ack_send_or_recv, int status,
                                     double time_stamp);

/*
 * One call per granted topic filter of a SUBSCRIBE, after the SUBACK was
 * sent: sqos is the granted QoS (0, 1 or 2), never a refusal code. A refused
 * filter (the SUBACK carries 128 for MQTT 3.1.1, the MQTT 5 reason code
 * >= 0x80 otherwise) is no subscription and is not reported here: the engine
 * writes a log line for it, and an access refusal is also reported through
 * demo_error (QVERRZT_NO_SUBSCRIBE_RIGHT). A SUBSCRIBE whose filters are all
 * refused gives no call at all. properties: the SUBSCRIBE's properties
 * (MQTT 5), NULL for MQTT 3.1.1. topic_name is the filter as sent
 * (with its "$share/group/" prefix).
 */
typedef void (*mqttbroker_onsubscribe_cb)(const char* username, size_t username_len,
                                          const char* clientid, size_t clientid_len,
                                          const char* topic_name, size_t topic_name_len, int sqos,
                                          int packetid, double time_stamp,
                                          const mqttbroker_properties* properties);

/* One call per topic filter of an UNSUBSCRIBE. */
typedef void (*mqttbroker_onunsub_cb)(const char* username, size_t username_len,
                                      const char* clientid, size_t clientid_len,
                                      const char* topic_name, size_t topic_name_len, int packetid,
                                      double time_stamp);

/*
 * Called once from inside start_broker(), before it returns and before any
 * connection is accepted (see restore_sessions()).
 */
typedef void (*mqttbroker_get_broker_id_cb)(const char* broker_id, size_t broker_id_len);

/*
 * A protocol, access or connection error of one client. strerr: the error
 * code ("QVERRZT_MALFORMED_PUBLISH", "QVERRZT_NO_CONNECT",
 * "QVZT_ERR_READ_EXCEED", ...). details: the engine's own text.
 */
typedef void (*mqttbroker_demo_error_cb)(const char* strerr, size_t strerr_len,
                                         const char* clientid, size_t clientid_len,
                                         double time_stamp, const char* ipaddr, size_t ipaddr_len,
                                         const char* details, size_t details_len);

/*
 * One engine log line. log_type: 1 DEBUG, 2 INFO, 3 WARNING, 4 ERROR,
 * 5 CRITICAL. Only lines at or above the start's log_level are passed
 * (log_level 10 DEBUG, 20 INFO, 30 WARNING, 40 ERROR, 50 CRITICAL).
 * The texts are NUL-terminated.
 */
typedef void (*mqttbroker_logging_module_cb)(int log_type, const char* msg, const char* filename,
                                             const char* func_name, int line_no);

/*
 * The callbacks start_broker() is given, in one value: the engine keeps
 * them for its life, and the management server fills one of these to
 * start it (Get_Broker_Id stays apart: it is the starter's own). A NULL
 * member means nobody is told of that event.
 */
typedef struct mqttbroker_callbacks {
    mqttbroker_onconnect_will_cb onconnect_will;
    mqttbroker_onconnect_cb onconnect;
    mqttbroker_custom_onconnect_will_cb custom_onconnect_will;
    mqttbroker_custom_onconnect_cb custom_onconnect;
    mqttbroker_ondisconnect_cb ondisconnect;
    mqttbroker_on_recv_publish_cb on_recv_publish;
    mqttbroker_on_send_publish_cb on_send_publish;
    mqttbroker_on_ack_cb on_ack;
    mqttbroker_onsubscribe_cb onsubscribe;
    mqttbroker_onunsub_cb onunsub;
    mqttbroker_demo_error_cb demo_error;
    mqttbroker_logging_module_cb logging_module;
} mqttbroker_callbacks;

/* ------------------------------------------------------------------------ */
/* Entry points                                                              */
/* ------------------------------------------------------------------------ */

/*
 * Starts the engine and returns at once; the engine runs on its own
 * threads. Calls Get_Broker_Id before it returns, once the listeners are
 * bound and before they accept: a client that connects while Get_Broker_Id
 * runs waits until it has returned. Call once per process.
 *
 * portno / wsport: TCP and WebSocket ports (0 binds a free port; a negative
 * wsport means no WebSocket listener). Both listen on all addresses.
 * authentication_type: 0 disabled, 1 default (credentials pushed with
 * add_dbcredential), 2 custom (connect held for RUVOAuth).
 * clientid_prefix: prefix of the client ids assigned to clients that send
 * an empty client id (prefix followed by 16 random hex digits).
 * clear_session_support: accepted and kept; sessions always follow the
 * client's clean-session / clean-start flag and session expiry interval.
 * multi_tenancy is handed to the access policy. session_expiry_interval,
 * when above 0, caps the session expiry interval an MQTT 5 client asks for
 * (the CONNACK then carries the capped value); MQTT 3.1.1 sessions with
 * clean session 0 do not expire. server_keep_alive above 0 is the longest
 * keep-alive an MQTT 5 client gets: a longer one, or 0, is lowered to it
 * and the CONNACK carries Server Keep Alive; a shorter one stands. 0 sets
 * no maximum. MQTT 3.1.1 clients keep their own keep-alive.
 * systopic / systimer: publish the $SYS topics every systimer seconds.
 * The ten MQTT 5 values are the server properties announced in CONNACK
 * and enforced. publish_interval (hours, 0 off) / publish_limit: publish
 * count limit per client; data_interval (seconds, 0 off) / data_limit
 * (bytes): data-rate limit. is_password_hashed: 1 when the passwords given
 * to add_dbcredential are in stored (salted SHA-256) form.
 */
MQTTBROKER_API mqttbroker_listener start_broker(
    int portno, int wsport, int authentication_type, const char* custom_authentication_handle_path,
    int multi_tenancy, const char* clientid_prefix, int clear_session_support,
    mqttbroker_onconnect_will_cb onconnect_will, mqttbroker_onconnect_cb onconnect,
    mqttbroker_custom_onconnect_will_cb custom_onconnect_will,
    mqttbroker_custom_onconnect_cb custom_onconnect, mqttbroker_ondisconnect_cb ondisconnect,
    mqttbroker_on_recv_publish_cb on_recv_publish, mqttbroker_on_send_publish_cb on_send_publish,
    mqttbroker_on_ack_cb on_ack, mqttbroker_onsubscribe_cb onsubscribe,
    mqttbroker_onunsub_cb onunsub, mqttbroker_get_broker_id_cb Get_Broker_Id,
    mqttbroker_demo_error_cb demo_error, int systopic, int systimer,
    mqttbroker_logging_module_cb logging_module, int log_level, uint32_t session_expiry_interval,
    int server_receive_maximum, int maximum_qos, uint32_t server_maximum_packet_size,
    int server_topic_alias_maximum, int server_keep_alive, int retain_available,
    int wildcard_subscription_available, int subscription_identifiers_available,
    int shared_subscription_available, const char* Certificate, const char* Key,
    const char* CertAuth, int topic_acl_enabled, int sparkplug_aware, int publish_interval,
    int64_t publish_limit, int data_interval, int64_t data_limit, int is_password_hashed);

/*
 * Stops the engine: closes the listeners and every connection (no
 * callbacks are called for them) and joins the I/O threads. Must not be
 * called from inside a callback. Used by tests and test hosts; after it,
 * start_broker() may be called again.
 */
MQTTBROKER_API void stop_broker(void);

/*
 * Publishes to every subscriber of topic_name in the name of
 * (username, clientid), as if that client had published it (no-local and
 * access rules apply as for that client; retain stores it). Every delivery
 * is reported through the given on_send_publish (or the start's one when
 * NULL). Returns 1 when the message went to the topic's subscribers (also
 * when there are none), 0 when it was refused (invalid topic, engine not
 * running).
 */
MQTTBROKER_API int distributed_publish(const char* username, size_t username_len,
                                       const char* clientid, size_t clientid_len,
                                       const char* topic_name, size_t topic_name_len,
                                       const uint8_t* payload, size_t payload_len, int qos,
                                       int retain, int packetid, int dup, double time_stamp,
                                       mqttbroker_on_send_publish_cb on_send_publish);

/*
 * distributed_publish with publication properties: a message a peer broker of
 * the cluster forwarded, published here in the name of its link
 * (username, clientid) to this broker's subscribers. `properties` (NULL:
 * none) gives payload_format_indicator, message_expiry_interval (counted from
 * now), correlation_data, content_type, response_topic and user_property
 * (raw bytes, layout above); zero / empty fields are absent, `present` and the
 * other fields are not read. Returns as distributed_publish.
 */
MQTTBROKER_API int peer_publish(const char* username, size_t username_len, const char* clientid,
                                size_t clientid_len, const char* topic_name, size_t topic_name_len,
                                const uint8_t* payload, size_t payload_len, int qos, int retain,
                                const mqttbroker_properties* properties,
                                mqttbroker_on_send_publish_cb on_send_publish);

/*
 * Sends one PUBLISH to one connected client (the stored-message resend and
 * the extensions' publish command). packetid 0 with qos > 0 lets the engine
 * pick a packet id; a packet id that the client's session has in flight for
 * another message is replaced by a free one (on_send_publish reports the id
 * used). Zero / empty MQTT 5 property values mean "absent"; they
 * are sent only to MQTT 5 clients. user_property: raw user-property bytes
 * (layout above). Returns 1 when the PUBLISH was handed to the client's
 * connection, 0 when not (client not connected, invalid arguments). The
 * result is also reported through on_send_publish (NULL: the start's one).
 */
MQTTBROKER_API int private_publish(
    const char* username, size_t username_len, const char* clientid, size_t clientid_len,
    const char* topic_name, size_t topic_name_len, const uint8_t* payload, size_t payload_len,
    int qos, int retain, int packetid, int dup, mqttbroker_on_send_publish_cb on_send_publish,
    uint32_t subscription_identifier, int payload_format_indicator, int topic_alias,
    uint32_t message_expiry_interval, const uint8_t* user_property, size_t user_property_len,
    const uint8_t* correlation_data, size_t correlation_data_len, const char* content_type,
    size_t content_type_len, const char* response_topic, size_t response_topic_len);

/* ------------------------------------------------------------------------ */
/* Restoring stored sessions and retained messages at start                  */
/* ------------------------------------------------------------------------ */

/*
 * The management server keeps persistent sessions and retained messages in
 * its database; after a restart it hands them back to the engine with the
 * two calls below, from inside Get_Broker_Id: start_broker() accepts no
 * connection before Get_Broker_Id has returned (clients that connect meanwhile
 * wait in the listener's backlog), so no client is served before its session
 * and the retained messages are back. Both calls may also be made later, from
 * any thread; a session then never replaces one the engine holds.
 */

/* One subscription of a stored session. */
typedef struct mqttbroker_stored_subscription {
    const char* topic_filter; /* as subscribed, with its "$share/group/" prefix */
    size_t topic_filter_len;
    int qos;                          /* the granted QoS, 0 to 2 */
    int options;                      /* MQTTBROKER_SUB_* bits (0 for MQTT 3.1.1) */
    uint32_t subscription_identifier; /* 0: none */
} mqttbroker_stored_subscription;

/* One stored session, offline. */
typedef struct mqttbroker_stored_session {
    const char* clientid;
    size_t clientid_len;
    int version; /* protocol level of its last connection: 3, 4 or 5 */
    /*
     * Seconds the session has left before it expires, counted from the call:
     * 0xFFFFFFFF never (MQTT 3.1.1 with clean session 0); 0 is no session and
     * is skipped.
     */
    uint32_t expiry_interval;
    const mqttbroker_stored_subscription* subscriptions;
    size_t subscription_count;
} mqttbroker_stored_session;

/*
 * Restores `count` offline sessions with their subscriptions, in one pass
 * (one lock of the session table and one of the subscriptions for all of
 * them). A restored session starts with nothing in flight and no packet id
 * used: the management server owns the exchanges an earlier run left
 * unfinished (it resends them once the client is back). A client that then
 * connects with clean session 0 / clean start 0 resumes it (Session Present
 * 1); until then messages that match its subscriptions are reported through
 * on_send_publish with status 0, as for any offline persistent session. Its
 * expiry runs from the call as for a session whose client disconnected then.
 * A session whose client id the engine holds already, an empty client id, an
 * expiry of 0, and a subscription whose filter is not valid are skipped (one
 * WARNING line each, for the filters). Returns the number of sessions
 * restored; 0 also when the engine is not running.
 */
MQTTBROKER_API size_t restore_sessions(const mqttbroker_stored_session* sessions, size_t count);

/* One stored retained message. */
typedef struct mqttbroker_stored_retained {
    const char* topic;
    size_t topic_len;
    const uint8_t* payload; /* empty: no retained message (skipped) */
    size_t payload_len;
    int qos;
    /*
     * Publication properties sent to MQTT 5 subscribers; zero / empty means
     * absent. message_expiry_interval: seconds left from the call.
     */
    int payload_format_indicator;
    uint32_t message_expiry_interval;
    const uint8_t* user_property; /* raw user-property bytes (layout above) */
    size_t user_property_len;
    const uint8_t* correlation_data;
    size_t correlation_data_len;
    const char* content_type;
    size_t content_type_len;
    const char* response_topic;
    size_t response_topic_len;
} mqttbroker_stored_retained;

/*
 * Makes each of `count` messages its topic's retained message, as if it had
 * been published with the retain flag (it replaces the one there), without
 * delivering it to anyone: a later subscription gets it. A message with an
 * invalid topic name or QoS, an empty payload, or on the control namespace
 * is skipped. Returns the number stored; 0 when the engine is not running.
 */
MQTTBROKER_API size_t restore_retained(const mqttbroker_stored_retained* messages, size_t count);

/*
 * private_publish with every subscription identifier of the delivery: the
 * stored copy of a message that matched several subscriptions of an MQTT 5
 * client carries all of them again, in the order given
 * (`subscription_identifiers`, `subscription_identifier_count` of them, each
 * 1 to 268,435,455; NULL / 0: none). The other arguments and the result are
 * those of private_publish.
 */
MQTTBROKER_API int private_publish_ids(
    const char* username, size_t username_len, const char* clientid, size_t clientid_len,
    const char* topic_name, size_t topic_name_len, const uint8_t* payload, size_t payload_len,
    int qos, int retain, int packetid, int dup, mqttbroker_on_send_publish_cb on_send_publish,
    const uint32_t* subscription_identifiers, size_t subscription_identifier_count,
    int payload_format_indicator, int topic_alias, uint32_t message_expiry_interval,
    const uint8_t* user_property, size_t user_property_len, const uint8_t* correlation_data,
    size_t correlation_data_len, const char* content_type, size_t content_type_len,
    const char* response_topic, size_t response_topic_len);

/*
 * Sends one acknowledgement (acktype 4 PUBACK, 5 PUBREC, 6 PUBREL,
 * 7 PUBCOMP) for packetid to a connected client. Returns 1 when handed to
 * the connection, 0 otherwise (also for another acktype). Reported through
 * on_ack (NULL: the start's one).
 */
MQTTBROKER_API int private_ack(const char* username, size_t username_len, const char* clientid,
                               size_t clientid_len, int packetid, int acktype,
                               mqttbroker_on_ack_cb on_ack);

/*
 * Disconnects a client (MQTT 5 clients get a DISCONNECT with reason_code).
 * Returns 1 when a connected client with that id was found and is being
 * disconnected, 0 otherwise. ondisconnect (NULL: the start's one) is called
 * with mode 3.
 */
MQTTBROKER_API int disconnect_fromui(const char* username, size_t username_len,
                                     const char* clientid, size_t clientid_len, int reason_code,
                                     mqttbroker_ondisconnect_cb ondisconnect);

/* Cuts off a local client with that id: 1 when one was connected. */
MQTTBROKER_API int force_disconnect_client(const char* clientid, size_t clientid_len);

/*
 * Lists the clients connected now: calls each(ctx, clientid, clientid_len)
 * once per client whose connection has been accepted and not yet ended (the
 * peer links' own connections included; a connect held for its custom
 * authentication verdict is not connected yet). The ids are taken under the
 * session lock and reported after it is released, so `each` may call any
 * entry point; a client that connects or goes away during the call may be
 * listed or not. Returns the number of clients listed; 0 when the engine is
 * not running or `each` is NULL. Any thread.
 */
typedef void (*mqttbroker_client_id_cb)(void* ctx, const char* clientid, size_t clientid_len);
MQTTBROKER_API size_t list_connected_clients(mqttbroker_client_id_cb each, void* ctx);

/*
 * Whether the session of `clientid` holds an outgoing exchange in flight under
 * `packetid`: with a topic, the PUBLISH of that topic and payload not yet
 * acknowledged (PUBACK, or PUBREC for QoS 2); with topic_name NULL, a PUBREL
 * sent and not yet answered. 1 yes; 0 no (no such session, nothing in flight
 * under that packet id, or another message under it). The engine sends what a
 * session holds again by itself when its client reconnects; the management
 * server's stored-message delivery asks this so as to take up only the
 * exchanges no session here holds (a client that was served by another
 * broker of the cluster). Any thread.
 */
MQTTBROKER_API int holds_in_flight(const char* clientid, size_t clientid_len, int packetid,
                                   const char* topic_name, size_t topic_name_len,
                                   const uint8_t* payload, size_t payload_len);

/* The live MQTT 5 server properties. */
MQTTBROKER_API mqttbroker_server_properties get_broker_properties(void);

/*
 * Applies one topic access rule. update 1: set the rule for acl_type (a
 * client id when isClientid is 1, else a user name) with the access flags
 * (1 allow, 0 deny) and comma-separated topic filter lists; update 0:
 * delete the rule of acl_type. Returns 1 when applied.
 */
MQTTBROKER_API int update_acl(int update, int isClientid, size_t acl_type_len, const char* acl_type,
                              int publish_access, size_t publish_topics_len,
                              const char* publish_topics, int subscribe_access,
                              size_t subscribe_topics_len, const char* subscribe_topics);

/*
 * Loads (addordel 1) or removes (any other value) one credential: user
 * name, password (stored form when is_password_hashed), one client-id
 * pattern.
 */
MQTTBROKER_API void add_dbcredential(const char* username, size_t username_len,
                                     const char* password, size_t password_len,
                                     const char* clientid_pattern, size_t clientid_pattern_len,
                                     int addordel);

/* Sets (is_delete 0) or removes the data-rate limit of one customer key. */
MQTTBROKER_API void update_customer_limits(size_t customer_len, const char* customer,
                                           int data_interval, int64_t data_limit, int is_delete);

/* Starts a new publish-count interval: every client's count goes to 0. */
MQTTBROKER_API void reset_publish_count(void);

/*
 * Verdict of custom authentication for the held connect (clientfd, fd_iset).
 * auth_failed 0 accepts, anything else refuses (CONNACK "not authorized").
 * The will fields replace the connect's will (empty topic: no will).
 * The other values are those of the custom_onconnect* call, handed back;
 * the engine identifies the connection by clientfd and fd_iset only.
 * A verdict for a connection that is gone or no longer held is ignored.
 */
MQTTBROKER_API void RUVOAuth(const char* username, size_t username_len, const uint8_t* password,
                             size_t password_len, const char* clientid, size_t clientid_len,
                             const char* willtopic_name, size_t willtopic_name_len,
                             const uint8_t* willmessage, size_t willmessage_len, int willtopic_qos,
                             int willretain, int cleansession, double time_stamp,
                             const char* ipaddr, size_t ipaddr_len, int Type, int64_t clientfd,
                             int keep_alive, int auth_failed, int status, int64_t fd_iset);

/* ------------------------------------------------------------------------ */
/* Custom authentication: held connects                                      */
/* ------------------------------------------------------------------------ */

/*
 * Whether the connect (clientfd, fd_iset) of a custom_onconnect* call still
 * waits for its verdict: 1 while it is held, 0 once its client has gone away,
 * it was refused by the hold time-out or it got its verdict. The decision
 * thread asks before it runs the user's decision, so a backlog of clients
 * that closed their connection costs one lookup each, not one decision each.
 * Any thread, any time, also from inside a callback; it never blocks (a
 * lookup under a short lock). A held plain-TCP connection is watched, so
 * its client's going away is seen at once; over TLS and WebSocket it is seen
 * when the verdict or the hold time-out comes.
 *
 * At most 1000 connects are held at once. A connect beyond that bound is not
 * held and gets no custom_onconnect* call: it is refused at once with
 * "Server busy" (MQTT 5 reason code 0x89, MQTT 3.1.1 return code 3
 * "server unavailable") and reported through demo_error as
 * QVERRZT_SOCK_06.
 *
 * At most 64 of them come from one client address, so that one source
 * cannot fill the bound and the decision queue for everyone else. A connect
 * beyond that is not held either: it is refused at once with "Connection
 * rate exceeded" (MQTT 5 reason code 0x9F, MQTT 3.1.1 return code 3) and
 * reported as QVERRZT_SOCK_06, while connects from other addresses are held
 * and decided as usual.
 */
MQTTBROKER_API int connect_is_held(int64_t clientfd, int64_t fd_iset);

/* ------------------------------------------------------------------------ */
/* Will publication                                                          */
/* ------------------------------------------------------------------------ */

/*
 * A last will that the engine really publishes: reported once per will, just
 * before it goes to the subscribers (and, with retain, becomes the topic's
 * retained message). That is when the connection ends without a DISCONNECT
 * that discards the will and the will has no delay; when an MQTT 5 will
 * delay runs out; or when the session ends before the delay does. A will
 * that is not published (clean DISCONNECT, the client resumed its session
 * within the will delay) is never reported.
 * clientid: the client the will belongs to. retain: 1 when the will is
 * published as retained (retain flag set and retained messages available).
 * time_stamp: epoch seconds of the publication.
 *
 * Threading: called on an engine thread (an I/O thread, or the timer thread
 * for a delayed will), possibly at the same time as other callbacks; like
 * every callback it must return quickly and may call any entry point.
 */
typedef void (*mqttbroker_on_will_publish_cb)(const char* clientid, size_t clientid_len,
                                              const char* topic_name, size_t topic_name_len,
                                              const uint8_t* message, size_t message_len, int qos,
                                              int retain, double time_stamp);

/*
 * Installs the will-publication callback (NULL removes it). Call it before
 * start_broker() so that no will goes unreported; it stays installed across
 * stop_broker() / start_broker(). May be called from any thread; a will
 * being published at that moment is reported to the old or the new one.
 */
MQTTBROKER_API void set_will_publish_callback(mqttbroker_on_will_publish_cb cb);

/* ------------------------------------------------------------------------ */
/* Offline messages: who keeps them                                          */
/* ------------------------------------------------------------------------ */

/*
 * Tells the engine whether the management server keeps the messages of
 * offline persistent sessions (clean session 0 / MQTT 5 session expiry
 * above 0) in its database ("relational persistence").
 *
 * enabled != 0 (also the default when this is never called): the engine
 * keeps no offline messages. A QoS 1 / 2 PUBLISH it cannot deliver to a
 * persistent session is reported through on_send_publish with status 0 and
 * a packet id; the management server resends it with private_publish.
 *
 * enabled == 0: the engine keeps the QoS 1 and 2 messages of an offline
 * persistent session itself, in memory and in arrival order, and delivers
 * them when the client reconnects, before any new message, within the
 * client's Receive Maximum; each is reported through on_send_publish
 * (status 1) once it has been written to the client. QoS 0 messages are not
 * kept for offline sessions (MQTT leaves that to the server). MQTT 5 message
 * expiry is honoured: a message whose expiry interval ran out while it waited
 * is dropped, the others are sent with the interval that is left. Bounds: at
 * most 16 MiB of messages per session and 256 MiB for all sessions together
 * (topic, payload and properties, plus a small fixed cost per message); a
 * message beyond either bound is dropped (one WARNING log line per episode
 * and session), the ones kept before it stay. The messages live as long as
 * the session (its expiry interval) and are lost when the process ends.
 *
 * Threading: may be called from any thread, before or after start_broker();
 * the management server calls it once, before start_broker(), from its
 * datastore setting. A change applies to deliveries made after the call.
 */
MQTTBROKER_API void set_persistence_enabled(int enabled);

/*
 * The stored messages of a session go out before its new traffic. With
 * relational persistence on and milliseconds > 0, a client that connects
 * with a persistent session (clean session 0; MQTT 5: a session expiry
 * interval above 0) is held for at most that long: the PUBLISH packets
 * routed to it meanwhile (new messages, retained messages of its
 * subscriptions) wait in arrival order, while what the management server
 * resends (private_publish, private_ack) and the engine's
 * own resend of the session's exchanges in flight go out at once. The
 * management server ends the hold with stored_messages_sent() once it has
 * handed the client's stored messages over; at the time-out the held ones
 * go out anyway, so a slow database delays the client but never blocks it.
 * What waits counts against the client's kept-message bound (16 MiB, see
 * above); past it a QoS 1 / 2 message is reported unsent (status 0), for the
 * management server to resend.
 *
 * milliseconds: 0 (the default) holds nobody. Threading: may be called from
 * any thread; applies to the connects accepted after the call.
 */
MQTTBROKER_API void set_stored_delivery_wait(int milliseconds);

/*
 * Ends the hold of the connected client `clientid` (set_stored_delivery_wait)
 * after the private_publish and private_ack calls made for it before this
 * call have been handled: the messages that waited go out, in order, within
 * its Receive Maximum. Returns 1 when a client with that id is connected
 * here (held or not), 0 otherwise. May be called from any thread.
 */
MQTTBROKER_API int stored_messages_sent(const char* clientid, size_t clientid_len);

/*
 * Keeps the payload of a received PUBLISH alive past its callback, so that a
 * callback can keep a large payload without copying it. Called during an
 * on_recv_publish callback, on its thread: returns a hold under which the
 * `message` bytes that callback was given stay valid and unchanged until
 * release_payload_hold(hold). Returns NULL anywhere else (another thread,
 * another callback, after the callback returned). Every hold is released
 * exactly once, from any thread; the engine may have stopped by then.
 */
MQTTBROKER_API void* hold_received_payload(void);
MQTTBROKER_API void release_payload_hold(void* hold);

/* ------------------------------------------------------------------------ */
/* I/O threads: where connections are served                                 */
/* ------------------------------------------------------------------------ */

/*
 * How many connections the accepting I/O thread serves itself before new
 * connections go to the least loaded of the engine's I/O threads (one per
 * processor). While a broker has few clients they are then served by one
 * thread, as a single-threaded broker serves them: a message and its
 * acknowledgements go from client to client without waking a second thread,
 * which at low load is most of the time a message takes. A thread that is
 * busy (more than 20,000 packets a second when a connection comes) takes no
 * more; past the bound connections spread, so a large fleet uses every
 * thread. A connection stays on its thread until it closes.
 *
 * per_thread: 16 when this is never called; 0 (or below) spreads every
 * connection over the threads from the first.
 *
 * Threading: may be called from any thread; applies to the connections
 * accepted after the call.
 */
MQTTBROKER_API void set_packed_connections(int per_thread);

/* ------------------------------------------------------------------------ */
/* Backpressure: pausing the intake of messages from clients                 */
/* ------------------------------------------------------------------------ */

/*
 * Pauses (pause != 0) or resumes (pause == 0) the intake of PUBLISH packets
 * from clients. The management server pauses it while the work the engine's
 * callbacks hand it (its event queue) is above its bound, resumes it once
 * that has drained, and pauses it for good at shutdown.
 *
 * While the intake is paused, a connection that comes to a PUBLISH packet
 * stops before it and is not read any further: the packet and whatever the
 * client sends after it stay unread (in the kernel's buffers, so TCP flow
 * control holds the client back), and no on_recv_publish is called for it,
 * until the intake resumes. Everything else goes on: connections that send
 * no PUBLISH are read as usual (their acknowledgements, pings,
 * subscriptions, new connections), messages already taken in are delivered,
 * and distributed_publish / private_publish / private_ack work. A client
 * held back is not disconnected for keep-alive while it is held.
 *
 * wait_ms > 0 with pause != 0: the call also waits, at most wait_ms
 * milliseconds, until every PUBLISH that was being handled when it was made
 * has been handled to its end (reported through on_recv_publish and
 * acknowledged to its client). From then on the engine takes in no new
 * message until the intake resumes.
 *
 * Returns 1 when the engine is running and, with a wait, the wait
 * completed; 0 otherwise (no engine, time-out, or a wait asked for on an
 * engine thread).
 *
 * Threading: may be called from any thread, also from inside a callback; a
 * wait asked for on an engine thread returns 0 at once (an engine thread
 * cannot wait for itself), the pause still takes effect. Calls take effect
 * in the order they are made; the caller keeps its pause and resume calls
 * in order.
 */
MQTTBROKER_API int pause_publishers(int pause, int wait_ms);

/*
 * Holds (hold != 0) or lets go (hold == 0) the intake of PUBLISH packets
 * from every client but the management server's peer links (the clients
 * logged in with the inter-broker account, set_inter_broker_account). A
 * held client is treated as pause_publishers describes; the links are read
 * on, so that what the peers forward (and their acknowledgements) keeps
 * coming while this node's own publishers wait. The management server holds
 * its clients while a link to a peer holds as many messages as it may
 * without the peer's acknowledgement, so that its publishers wait for a slow
 * peer instead of having their messages dropped. Independent of
 * pause_publishers: a client is read on once neither holds it.
 *
 * Returns 1 when the engine is running, 0 otherwise.
 *
 * Threading: may be called from any thread, also from inside a callback.
 */
MQTTBROKER_API int hold_client_publishers(int hold);

/*
 * Sets the control namespace of the next start_broker(): the topics whose
 * first level is `prefix` ("vavodedo" or "vavodedo/": the prefix itself and
 * every topic below it). The management server's peer links carry their
 * notices there, so no client may reach them:
 *  - a PUBLISH on a control topic is reported through on_recv_publish like
 *    any other (the management server decides who sent it), but it is never
 *    delivered to a subscriber, never retained, and no will on one is ever
 *    published;
 *  - a subscription whose filter names a control topic (literally: the
 *    prefix level itself, not a wildcard) is refused (0x87 not authorized
 *    with MQTT 5, 0x80 with 3.1.1); a wildcard subscription such as "#" is
 *    accepted and never gets a control topic.
 * An empty prefix (the default) turns the namespace off. Call before
 * start_broker(); a running engine keeps the namespace it started with.
 */
MQTTBROKER_API void set_control_namespace(const char* prefix, size_t prefix_len);

/*
 * Sets the inter-broker account of the next start_broker(): the one user
 * name and password the management server's peer links log in with, and
 * the client-id prefix its links' ids begin with ("vavodedo"). The account
 * and the prefix go together, in every authentication_type, before that
 * mode's own check:
 *  - a CONNECT with the account's user name whose password is not the
 *    account's is refused "bad user name or password" (MQTT 5 0x86, 3.1.1
 *    return code 4, demo_error QVERRZT_AUTH_02);
 *  - a CONNECT with the account whose client id does not begin with the
 *    prefix, and a CONNECT with a client id that begins with the prefix
 *    without the account, are refused "client identifier not valid" (0x85,
 *    return code 2, QVERRZT_AUTH_04). An id the engine assigned (empty
 *    client id) is never taken for a link's.
 * A CONNECT that passes goes on to the mode's check: disabled accepts it,
 * default also checks it against the credentials (add_dbcredential), custom
 * holds it for its verdict as any other.
 * The engine keeps only a salted digest of the password and never logs it;
 * an empty password admits nobody. An empty username (the default) turns
 * the account off: no user name or client id is treated apart. Call before
 * start_broker(); a running engine keeps the account it started with.
 */
MQTTBROKER_API void set_inter_broker_account(const char* username, size_t username_len,
                                             const char* password, size_t password_len,
                                             const char* clientid_prefix,
                                             size_t clientid_prefix_len);

/* ------------------------------------------------------------------------ */
/* Listen address                                                            */
/* ------------------------------------------------------------------------ */

/*
 * Sets the local address that the next start_broker() binds its MQTT TCP
 * listener and its WebSocket listener to: an IPv4 or IPv6 address literal
 * ("127.0.0.2", "10.1.2.3", "::1"). Clients can then reach the engine only
 * at that address. NULL or empty (the default): every IPv4 interface, as when
 * this is never called. "0.0.0.0" is every IPv4 interface too; "::" every
 * interface, IPv6 and (unless the system keeps IPv6 sockets apart) IPv4.
 *
 * Returns 1 when taken, 0 when the text is not an address literal (a host
 * name is not looked up); then the address set before stays. An address
 * that is no interface of this machine makes start_broker() fail as for a
 * port in use (status -1; the WebSocket listener -2).
 *
 * Threading: may be called from any thread; call it before start_broker()
 * (a running engine keeps the address it started with, and it stays set for
 * a later start).
 */
MQTTBROKER_API int set_listen_address(const char* address, size_t address_len);

/*
 * Publishes to every subscriber of topic_name as the signed-in operator of
 * the management console (its "send to this topic"): as distributed_publish,
 * with clientid naming the sender (no-local, the publish limits and the
 * delivery reports as for that client id), but the topic access rules are
 * not asked. The exemption is this entry point's alone: a device that
 * connects with the same client id, and every distributed_publish call
 * (rule replies among them, made in a device's name), keep the rules.
 * Returns 1 when the message went to the topic's subscribers (also when
 * there are none), 0 when it was refused (invalid topic or qos, a publish
 * limit, engine not running).
 */
MQTTBROKER_API int console_publish(const char* username, size_t username_len, const char* clientid,
                                   size_t clientid_len, const char* topic_name,
                                   size_t topic_name_len, const uint8_t* payload,
                                   size_t payload_len, int qos, int retain,
                                   mqttbroker_on_send_publish_cb on_send_publish);

#ifdef __cplusplus
}
#endif

#endif /* LUMORA_MQTTBROKER_H */

#pragma once
// The error codes the engine reports through its demo_error callback (mqttbroker.h), with the
// texts the management server shows for each (live feed, dashboard, console error log): the one
// list of them, read by both sides. C++ only; the C interface is mqttbroker.h.
#include <string_view>

namespace mqttbroker::errors {

inline constexpr std::string_view socket_closed = "QVERRZT_SOCK_05";
inline constexpr std::string_view disconnecting = "QVZT_ERR_DISCONNECTING";
inline constexpr std::string_view server_busy = "QVERRZT_SOCK_06";
inline constexpr std::string_view ssl_accept = "QVERRZT_SSL_01";
inline constexpr std::string_view unknown_client = "QVERRZT_AUTH_04";
inline constexpr std::string_view protocol_not_supported = "QVERRZT_SSL_03";
inline constexpr std::string_view clientid_null = "QVERRZT_PKT_01";
inline constexpr std::string_view connection_refused = "QVERRZT_AUTH_01";
inline constexpr std::string_view invalid_credential = "QVERRZT_AUTH_02";
inline constexpr std::string_view ping_failed = "QVERRZT_PING_01";
inline constexpr std::string_view read_exceed = "QVZT_ERR_READ_EXCEED";
inline constexpr std::string_view no_connect = "QVERRZT_NO_CONNECT";
inline constexpr std::string_view no_subscribe_right = "QVERRZT_NO_SUBSCRIBE_RIGHT";
inline constexpr std::string_view no_publish_right = "QVERRZT_NO_PUBLISH_RIGHT";
inline constexpr std::string_view publish_limit = "QVERRZT_PUBLISH_LIMIT_EXCEEDED";
inline constexpr std::string_view malformed_subscribe = "QVERRZT_MALFORMED_SUBSCRIBE";
inline constexpr std::string_view malformed_publish = "QVERRZT_MALFORMED_PUBLISH";
inline constexpr std::string_view forbidden = "QVERRZT_FORBIDDEN";

// A code with the error and detail texts shown for it.
struct Row {
    std::string_view code;
    std::string_view error;
    std::string_view detail;
};

// Every code, in this fixed order (the console's error log knows the first ten codes).
inline constexpr Row table[] = {
    {socket_closed, "Socket Closed", "Server is busy"},
    {disconnecting, "Device Disconnected", "Device Disconnected"},
    {server_busy, "Server Busy", "Server physical limit reached"},
    {ssl_accept, "SSL Accept", "Invalid SSL Certificate or Connection"},
    {unknown_client, "Unknown Client", "Invalid Client details provided"},
    {protocol_not_supported, "Protocol Not Supported", "Invalid MQTT Format"},
    {clientid_null, "Client id Null", "Client Identifier is NULL"},
    {connection_refused, "Connection Refused", "Reusing an existing Client Identifier not allowed"},
    {invalid_credential, "Invalid Credential", "Invalid Authentication Details Provided"},
    {ping_failed, "Ping Response Failed", "TCP Timeout occured"},
    {read_exceed, "Exceed read limit on openssl",
     "Exceed the maximum packet size of the underlying transport"},
    {no_connect, "Unconnected Client", "This device has not sent CONNECT first"},
    {no_subscribe_right, "No access right to Subscribe",
     "This device does not have access right to receive data"},
    {no_publish_right, "No access right to Publish",
     "This device does not have access right to send data"},
    {publish_limit, "Exceeded the Publish Limit this Interval",
     "This device exceeded the Publish Limit this Interval"},
    {malformed_subscribe, "Sent Malformed Subscribe packet",
     "This device sent malformed Subscribe packet"},
    {malformed_publish, "Sent Malformed Publish packet",
     "This device sent malformed Publish packet"},
    {forbidden, "Sent Forbidden packet", "This device sent Forbidden packet"},
};

}  // namespace mqttbroker::errors

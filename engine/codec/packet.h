// packet.h - MQTT 3.1.1 / 5 control packets as plain values.
//
// The codec (codec.h) turns bytes into these values and back; it does no I/O.
// Byte strings (payloads, binary data, raw user properties) are std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumora::engine::mqtt {

// Values are the MQTT control packet type numbers, which travel in the upper four bits of the
// fixed header's first byte. Type 0 is reserved and has no enumerator, so a nibble cast to this
// type may be unnamed; handle_packet sends such values to its default branch as a protocol error.
enum class PacketType : uint8_t {
    connect = 1,
    connack = 2,
    publish = 3,
    puback = 4,
    pubrec = 5,
    pubrel = 6,
    pubcomp = 7,
    subscribe = 8,
    suback = 9,
    unsubscribe = 10,
    unsuback = 11,
    pingreq = 12,
    pingresp = 13,
    disconnect = 14,
    // AUTH exists only in MQTT 5.
    auth = 15,
};

// Protocol levels.
inline constexpr int kMqtt31 = 3;
// Protocol level byte of a 3.1.1 CONNECT; Connect::version defaults to it.
inline constexpr int kMqtt311 = 4;
// Connection::close sends a DISCONNECT with a reason code only when version equals this level.
inline constexpr int kMqtt5 = 5;

// Property identifiers.
enum PropertyId : uint8_t {
    // Each value is the identifier byte written before a property inside an MQTT 5 property block.
    kPayloadFormatIndicator = 0x01,
    kMessageExpiryInterval = 0x02,
    kContentType = 0x03,
    kResponseTopic = 0x08,
    kCorrelationData = 0x09,
    // Subscription identifier is the one property here that may occur several times in one
    // PUBLISH, so Properties keeps it as a vector rather than an optional.
    kSubscriptionIdentifier = 0x0B,
    kSessionExpiryInterval = 0x11,
    kAssignedClientIdentifier = 0x12,
    kServerKeepAlive = 0x13,
    kAuthenticationMethod = 0x15,
    kAuthenticationData = 0x16,
    kRequestProblemInformation = 0x17,
    kWillDelayInterval = 0x18,
    kRequestResponseInformation = 0x19,
    kResponseInformation = 0x1A,
    kServerReference = 0x1C,
    kReasonString = 0x1F,
    kReceiveMaximum = 0x21,
    kTopicAliasMaximum = 0x22,
    kTopicAlias = 0x23,
    kMaximumQos = 0x24,
    kRetainAvailable = 0x25,
    kUserProperty = 0x26,
    kMaximumPacketSize = 0x27,
    kWildcardSubscriptionAvailable = 0x28,
    kSubscriptionIdentifierAvailable = 0x29,
    kSharedSubscriptionAvailable = 0x2A,
};

// Reason codes used by the engine (MQTT 5 numbering).
namespace rc {
// As in MQTT 5, codes below 0x80 mean success or a granted result, and 0x80 and above mean
// failure.
inline constexpr uint8_t success = 0x00;
// Also serves as a SUBACK entry granting QoS 1; granted_qos2 works the same way for QoS 2.
inline constexpr uint8_t granted_qos1 = 0x01;
inline constexpr uint8_t granted_qos2 = 0x02;
// handle_disconnect keeps the client's will only when the DISCONNECT carries this code; any other
// code discards the will.
inline constexpr uint8_t disconnect_with_will = 0x04;
inline constexpr uint8_t no_matching_subscribers = 0x10;
inline constexpr uint8_t no_subscription_existed = 0x11;
inline constexpr uint8_t unspecified_error = 0x80;
inline constexpr uint8_t malformed_packet = 0x81;
inline constexpr uint8_t protocol_error = 0x82;
inline constexpr uint8_t implementation_specific = 0x83;
inline constexpr uint8_t unsupported_protocol_version = 0x84;
inline constexpr uint8_t client_identifier_not_valid = 0x85;
inline constexpr uint8_t bad_user_name_or_password = 0x86;
inline constexpr uint8_t not_authorized = 0x87;
inline constexpr uint8_t server_unavailable = 0x88;
inline constexpr uint8_t server_busy = 0x89;
inline constexpr uint8_t banned = 0x8A;
inline constexpr uint8_t bad_authentication_method = 0x8C;
inline constexpr uint8_t keep_alive_timeout = 0x8D;
inline constexpr uint8_t session_taken_over = 0x8E;
inline constexpr uint8_t topic_filter_invalid = 0x8F;
inline constexpr uint8_t topic_name_invalid = 0x90;
inline constexpr uint8_t packet_identifier_in_use = 0x91;
inline constexpr uint8_t packet_identifier_not_found = 0x92;
inline constexpr uint8_t receive_maximum_exceeded = 0x93;
inline constexpr uint8_t topic_alias_invalid = 0x94;
inline constexpr uint8_t packet_too_large = 0x95;
inline constexpr uint8_t quota_exceeded = 0x97;
inline constexpr uint8_t payload_format_invalid = 0x99;
inline constexpr uint8_t retain_not_supported = 0x9A;
inline constexpr uint8_t qos_not_supported = 0x9B;
inline constexpr uint8_t shared_subscriptions_not_supported = 0x9E;
inline constexpr uint8_t subscription_identifiers_not_supported = 0xA1;
inline constexpr uint8_t connection_rate_exceeded = 0x9F;
inline constexpr uint8_t wildcard_subscriptions_not_supported = 0xA2;
}  // namespace rc

// MQTT 5 properties of one packet. Absent values are empty optionals;
// `user_properties` holds the raw user-property entries (0x26, name, value,
// each string with its two-byte length) in packet order.
struct Properties {
    std::optional<uint8_t> payload_format_indicator;
    std::optional<uint32_t> message_expiry_interval;
    std::optional<std::string> content_type;
    std::optional<std::string> response_topic;
    std::optional<std::string> correlation_data;
    // An empty vector means no identifier; entries keep the order in which they were read.
    std::vector<uint32_t> subscription_identifiers;
    std::optional<uint32_t> session_expiry_interval;
    std::optional<std::string> assigned_client_identifier;
    std::optional<uint16_t> server_keep_alive;
    std::optional<std::string> authentication_method;
    std::optional<std::string> authentication_data;
    std::optional<uint8_t> request_problem_information;
    std::optional<uint32_t> will_delay_interval;
    std::optional<uint8_t> request_response_information;
    std::optional<std::string> response_information;
    std::optional<std::string> server_reference;
    std::optional<std::string> reason_string;
    std::optional<uint16_t> receive_maximum;
    std::optional<uint16_t> topic_alias_maximum;
    std::optional<uint16_t> topic_alias;
    std::optional<uint8_t> maximum_qos;
    std::optional<uint8_t> retain_available;
    // Unlike the optionals, this is a plain string: an empty string means there are no user
    // properties.
    std::string user_properties;
    std::optional<uint32_t> maximum_packet_size;
    std::optional<uint8_t> wildcard_subscription_available;
    std::optional<uint8_t> subscription_identifier_available;
    std::optional<uint8_t> shared_subscription_available;

    bool empty() const;
};

struct Will {
    Properties properties;
    std::string topic;
    std::string payload;
    uint8_t qos = 0;
    bool retain = false;
};

struct Connect {
    std::string protocol_name;  // "MQTT" or "MQIsdp"
    // The protocol level from CONNECT (kMqtt31, kMqtt311 or kMqtt5), which decides what the other
    // packets of the connection contain.
    int version = kMqtt311;
    // Called clean start in MQTT 5; in 3.1.1 the same flag bit is the clean session flag.
    bool clean_start = true;
    uint16_t keep_alive = 0;
    Properties properties;
    std::string client_id;
    std::optional<Will> will;
    // Optionals keep an absent field distinct from an empty string.
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct Connack {
    bool session_present = false;
    uint8_t code = 0;  // MQTT 3.1.1 return code or MQTT 5 reason code
    Properties properties;
};

struct Publish {
    bool dup = false;
    uint8_t qos = 0;
    bool retain = false;
    std::string topic;
    // Only QoS 1 and 2 publishes carry a packet identifier on the wire; QoS 0 leaves it at 0, and
    // the acknowledgement matching in Connection skips QoS 0 reports.
    uint16_t packet_id = 0;
    Properties properties;
    std::string payload;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP.
struct Ack {
    // One layout serves all four acknowledgements; this field says which one it is.
    PacketType type = PacketType::puback;
    uint16_t packet_id = 0;
    uint8_t reason_code = rc::success;
    Properties properties;
};

struct SubscribeTopic {
    std::string filter;
    uint8_t qos = 0;
    // no_local, retain_as_published and retain_handling are MQTT 5 subscription options;
    // retain_handling takes the values 0, 1 or 2.
    bool no_local = false;
    bool retain_as_published = false;
    uint8_t retain_handling = 0;
};

struct Subscribe {
    uint16_t packet_id = 0;
    Properties properties;
    std::vector<SubscribeTopic> topics;
};

// SUBACK and UNSUBACK.
struct SubAck {
    // Selects SUBACK or UNSUBACK, which share this layout.
    PacketType type = PacketType::suback;
    uint16_t packet_id = 0;
    Properties properties;
    // One code per filter of the request, in request order: a granted QoS or a failure reason.
    std::vector<uint8_t> codes;
};

struct Unsubscribe {
    uint16_t packet_id = 0;
    Properties properties;
    std::vector<std::string> filters;
};

struct Disconnect {
    // Connection::handle_disconnect copies this value into disconnect_reason_ before closing, so
    // the ondisconnect record reports it.
    uint8_t reason_code = rc::success;
    Properties properties;
};

struct Auth {
    uint8_t reason_code = rc::success;
    Properties properties;
};

}  // namespace lumora::engine::mqtt

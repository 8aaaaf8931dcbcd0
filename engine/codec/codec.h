// codec.h - sans-I/O MQTT 3.1.1 / 5 packet codec.
//
// Decoding: read_frame() finds one packet in a byte stream; decode_packet()
// (or the per-packet decoders) turns its body into a value, validating every
// field and property. A decoder returns 0 on success, otherwise the MQTT 5
// reason code of the fault (malformed_packet, protocol_error,
// unsupported_protocol_version, topic_name_invalid ...) and a detail text.
//
// Encoding: encode_*() append the complete packet (fixed header included) to
// `out`. MQTT 3.1.1 encodings leave out everything MQTT 5 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "engine/codec/packet.h"

namespace lumora::engine::mqtt {

inline constexpr uint32_t kMaxRemainingLength = 268435455;

enum class FrameStatus { complete, incomplete, malformed };

struct Frame {
    uint8_t header = 0;      // first byte: type << 4 | flags
    uint32_t remaining = 0;  // remaining length
    size_t header_size = 0;  // bytes of the fixed header
    PacketType type() const { return static_cast<PacketType>(header >> 4); }
    uint8_t flags() const { return header & 0x0F; }
    size_t total() const { return header_size + remaining; }
};

// Reads the fixed header at data[0..size). `complete` means the header is
// whole (the body may still be incomplete: compare size with total()).
FrameStatus read_frame(const uint8_t* data, size_t size, Frame& frame);

using AnyPacket = std::variant<std::monostate, Connect, Connack, Publish, Ack, Subscribe, SubAck,
                               Unsubscribe, Disconnect, Auth>;

// Decodes any packet body; `version` is the connection's protocol level
// (ignored for CONNECT, which carries its own). PINGREQ / PINGRESP decode to
// std::monostate.
uint8_t decode_packet(uint8_t header, std::string_view body, int version, AnyPacket& out,
                      std::string& detail);

uint8_t decode_connect(std::string_view body, Connect& out, std::string& detail);
uint8_t decode_connack(std::string_view body, int version, Connack& out, std::string& detail);
uint8_t decode_publish(uint8_t flags, std::string_view body, int version, Publish& out,
                       std::string& detail);
uint8_t decode_ack(PacketType type, uint8_t flags, std::string_view body, int version, Ack& out,
                   std::string& detail);
uint8_t decode_subscribe(uint8_t flags, std::string_view body, int version, Subscribe& out,
                         std::string& detail);
uint8_t decode_suback(PacketType type, std::string_view body, int version, SubAck& out,
                      std::string& detail);
uint8_t decode_unsubscribe(uint8_t flags, std::string_view body, int version, Unsubscribe& out,
                           std::string& detail);
uint8_t decode_disconnect(uint8_t flags, std::string_view body, int version, Disconnect& out,
                          std::string& detail);
uint8_t decode_auth(uint8_t flags, std::string_view body, int version, Auth& out,
                    std::string& detail);

void encode_connect(const Connect& p, std::string& out);
void encode_connack(const Connack& p, int version, std::string& out);
void encode_publish(const Publish& p, int version, std::string& out);
// The same from parts, without building a Publish (properties may be null).
void encode_publish_view(std::string_view topic, std::string_view payload, uint8_t qos, bool retain,
                         bool dup, uint16_t packet_id, const Properties* properties, int version,
                         std::string& out);
// Everything of that PUBLISH but its payload (fixed header, topic, packet id,
// properties), the remaining length counting `payload_size` bytes more: the
// payload itself can then be written from where it already is.
void encode_publish_head(std::string_view topic, size_t payload_size, uint8_t qos, bool retain,
                         bool dup, uint16_t packet_id, const Properties* properties, int version,
                         std::string& out);
void encode_ack(const Ack& p, int version, std::string& out);
void encode_subscribe(const Subscribe& p, int version, std::string& out);
void encode_suback(const SubAck& p, int version, std::string& out);
void encode_unsubscribe(const Unsubscribe& p, int version, std::string& out);
void encode_pingreq(std::string& out);
void encode_pingresp(std::string& out);
void encode_disconnect(const Disconnect& p, int version, std::string& out);
void encode_auth(const Auth& p, std::string& out);

// Size of the PUBLISH encode_publish() would write.
size_t publish_size(const Publish& p, int version);

// Well-formed UTF-8 as MQTT requires: no U+0000, no surrogates, no overlong
// forms.
bool valid_utf8(std::string_view s);
// A topic name: non-empty, valid UTF-8, no wildcard characters.
bool valid_topic_name(std::string_view topic);
// A topic filter: non-empty, '#' only as the whole last level, '+' only as a
// whole level. `$share/group/filter` is checked as a shared filter (group
// without wildcards or '/', a non-empty filter).
bool valid_topic_filter(std::string_view filter);

// Splits "$share/group/filter"; false when `filter` is not a shared filter.
bool split_shared(std::string_view filter, std::string_view& group, std::string_view& inner);

// Appends a Variable Byte Integer.
void put_varint(std::string& out, uint32_t value);

// Appends one user-property entry (0x26, name, value) to raw bytes.
void append_user_property(std::string& raw, std::string_view name, std::string_view value);

}  // namespace lumora::engine::mqtt

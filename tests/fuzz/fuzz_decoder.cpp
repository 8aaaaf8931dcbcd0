// libFuzzer target for the MQTT packet codec: frames the input, decodes each packet as MQTT
// 3.1.1 and as MQTT 5, and checks the round trip of what decodes: its encoding must be one
// whole frame that decodes again to the same packet, which encodes to the same bytes. A packet
// is "the same" when its encoding is: the encoder writes every field it holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/codec/codec.h"
#include "fuzz_check.h"
#include "fuzz_packets.h"

using namespace lumora::engine::mqtt;

namespace {

// The packet's encoding; false for a PINGREQ / PINGRESP (nothing to compare).
bool encode(const AnyPacket& p, int version, std::string& out) {
    if (auto* c = std::get_if<Connect>(&p)) return encode_connect(*c, out), true;
    if (auto* c = std::get_if<Connack>(&p)) return encode_connack(*c, version, out), true;
    if (auto* c = std::get_if<Publish>(&p)) return encode_publish(*c, version, out), true;
    if (auto* c = std::get_if<Ack>(&p)) return encode_ack(*c, version, out), true;
    if (auto* c = std::get_if<Subscribe>(&p)) return encode_subscribe(*c, version, out), true;
    if (auto* c = std::get_if<SubAck>(&p)) return encode_suback(*c, version, out), true;
    if (auto* c = std::get_if<Unsubscribe>(&p)) return encode_unsubscribe(*c, version, out), true;
    if (auto* c = std::get_if<Disconnect>(&p)) return encode_disconnect(*c, version, out), true;
    if (auto* c = std::get_if<Auth>(&p)) return encode_auth(*c, out), true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for_each_packet(data, size, [](uint8_t header, std::string_view body) {
        for (int version : {kMqtt311, kMqtt5}) {
            AnyPacket p;
            std::string detail;
            if (decode_packet(header, body, version, p, detail) != 0) continue;
            // A CONNECT carries its own version; the other packets take the connection's.
            const auto* connect = std::get_if<Connect>(&p);
            const int v = connect ? connect->version : version;
            std::string first;
            if (!encode(p, v, first)) continue;
            int frames = 0;
            for_each_packet(reinterpret_cast<const uint8_t*>(first.data()), first.size(),
                            [&](uint8_t again_header, std::string_view again_body) {
                                ++frames;
                                AnyPacket again;
                                check(
                                    decode_packet(again_header, again_body, v, again, detail) == 0,
                                    "the encoding decodes");
                                check(again.index() == p.index(), "to the same packet type");
                                std::string second;
                                encode(again, v, second);
                                check(second == first, "to the same packet");
                            });
            check(frames == 1, "the encoding is one whole frame");
        }
        (void)valid_topic_filter(body);
    });
    return 0;
}

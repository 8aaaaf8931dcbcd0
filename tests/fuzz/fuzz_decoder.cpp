// libFuzzer target for the MQTT packet decoder: frames the input, decodes
// each packet as MQTT 3.1.1 and as MQTT 5, and re-encodes what decoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/codec.h"

using namespace lumora::engine::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        Frame f;
        if (read_frame(data + pos, size - pos, f) != FrameStatus::complete) break;
        if (f.total() > size - pos) break;
        std::string_view body(reinterpret_cast<const char*>(data + pos + f.header_size),
                              f.remaining);
        for (int version : {kMqtt311, kMqtt5}) {
            AnyPacket p;
            std::string detail;
            if (decode_packet(f.header, body, version, p, detail) != 0) continue;
            std::string out;
            if (auto* c = std::get_if<Connect>(&p)) encode_connect(*c, out);
            if (auto* c = std::get_if<Publish>(&p)) encode_publish(*c, version, out);
            if (auto* c = std::get_if<Subscribe>(&p)) encode_subscribe(*c, version, out);
            if (auto* c = std::get_if<Ack>(&p)) encode_ack(*c, version, out);
            if (auto* c = std::get_if<Disconnect>(&p)) encode_disconnect(*c, version, out);
            (void)valid_topic_filter(body);
        }
        pos += f.total();
    }
    return 0;
}

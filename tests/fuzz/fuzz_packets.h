#pragma once
// The framing loop of the packet targets: calls `f(header, body)` for each whole packet at the
// start of the input, one after the other, up to the first incomplete or malformed frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/codec/codec.h"

template <class F>
void for_each_packet(const uint8_t* data, size_t size, F f) {
    using namespace lumora::engine::mqtt;
    size_t pos = 0;
    while (pos < size) {
        Frame frame;
        if (read_frame(data + pos, size - pos, frame) != FrameStatus::complete) return;
        if (frame.total() > size - pos) return;
        f(frame.header,
          std::string_view(reinterpret_cast<const char*>(data + pos + frame.header_size),
                           frame.remaining));
        pos += frame.total();
    }
}

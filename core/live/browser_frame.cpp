/*
 * Parses one masked browser frame from the bytes received so far, without I/O; each answer either
 * asks for more bytes in total or names the frame's kind.
 */
#include "live/browser_frame.h"

namespace live::live_feed {

BrowserFrame read_frame(const unsigned char* data, std::size_t size) {
    using Kind = BrowserFrame::Kind;
    BrowserFrame f;
    auto need = [&](std::size_t n) {
        f.needed = n;
        return f;
    };
    auto end = [&](Kind kind) {
        f.kind = kind;
        return f;
    };
    if (size < 2) return need(2);
    const unsigned b1 = data[0], b2 = data[1];
    if (b1 == 0) return end(Kind::ended);
    if ((b1 & 0x0f) == 8) return end(Kind::close);
    if (!(b2 & 0x80)) return end(Kind::unmasked);
    const std::size_t code = b2 & 0x7f;
    const std::size_t length_bytes = code == 126 ? 2 : code == 127 ? 8 : 0;
    // For code 126 two length bytes follow, so head is 2 + 2 + 4 = 8; for code 127 it is 14.
    const std::size_t head = 2 + length_bytes + 4;
    if (size < head) return need(head);
    std::uint64_t length = code;
    if (length_bytes) {
        length = 0;
        for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | data[2 + i];
    }
    f.length = length;
    // Checked before the payload is awaited, so an oversized frame ends the connection as soon as
    // its header arrives.
    if (length > max_browser_frame) return end(Kind::too_large);
    // Written as a difference so a huge length cannot overflow head plus length.
    if (size - head < length) return need(head + static_cast<std::size_t>(length));
    const unsigned char* mask = data + head - 4;
    f.kind = Kind::message;
    f.consumed = head + static_cast<std::size_t>(length);
    f.payload.resize(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] = static_cast<char>(data[head + i] ^ mask[i % 4]);
    return f;
}

}  // namespace live::live_feed

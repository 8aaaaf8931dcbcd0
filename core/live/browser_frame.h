#pragma once
// The reader of the frames a console page sends on the live feed, apart from any socket: the
// feed's connection hands it the bytes received so far and acts on what it answers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace live::live_feed {

// The largest frame a browser may send (its payload); a larger one ends the connection.
inline constexpr std::size_t max_browser_frame = 1 << 20;

// One frame from a browser, read from the first `size` bytes received (no I/O): two header
// bytes, the extended length (2 or 8 bytes), the mask and the masked payload.
struct BrowserFrame {
    enum class Kind {
        incomplete,  // `needed` bytes in all must be there before the frame can be read further
        message,     // a whole frame: `payload` unmasked, `consumed` bytes taken
        close,       // a close frame: the browser asks to close
        ended,       // a first byte of 0: the connection ends
        unmasked,    // a frame without mask: the connection ends
        too_large,   // a payload of `length` bytes, above max_browser_frame: the connection ends
    };
    Kind kind = Kind::incomplete;
    std::size_t needed = 0;
    std::size_t consumed = 0;
    std::uint64_t length = 0;
    std::string payload;
};
BrowserFrame read_frame(const unsigned char* data, std::size_t size);

}  // namespace live::live_feed

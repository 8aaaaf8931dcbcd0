// libFuzzer target for the reader of the frames a console page sends on the live feed. The input
// is read as a stream of frames, as the feed's connection reads its buffer; checked: an
// incomplete frame asks for more than it has (and no more than a whole frame can take), a whole
// one takes exactly its head and payload, and reading the same bytes in two pieces gives the
// same frames.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "live/browser_frame.h"

using live::live_feed::BrowserFrame;

namespace {

// The frames of `data`, and how the stream ended (an ending frame or the bytes lacking).
std::vector<BrowserFrame> frames(const uint8_t* data, size_t size) {
    std::vector<BrowserFrame> out;
    size_t pos = 0;
    for (;;) {
        BrowserFrame f = live::live_feed::read_frame(data + pos, size - pos);
        if (f.kind == BrowserFrame::Kind::incomplete) {
            check(f.needed > size - pos, "asks for more than it has");
            check(f.needed <= 14 + live::live_feed::max_browser_frame,
                  "asks for at most one frame");
        }
        if (f.kind == BrowserFrame::Kind::message) {
            check(f.consumed <= size - pos && f.consumed >= 6, "takes a head and its payload");
            check(f.payload.size() == f.length && f.length <= live::live_feed::max_browser_frame,
                  "a payload of its length");
            check(f.consumed - f.payload.size() <= 14, "a head of at most 14 bytes");
        }
        const bool more = f.kind == BrowserFrame::Kind::message;
        if (more) pos += f.consumed;
        out.push_back(std::move(f));
        if (!more) return out;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BrowserFrame> whole = frames(data, size);
    // The first frame, once its bytes are all there, does not depend on what follows.
    const BrowserFrame& first = whole.front();
    if (first.kind == BrowserFrame::Kind::message) {
        const BrowserFrame alone = live::live_feed::read_frame(data, first.consumed);
        check(alone.kind == first.kind && alone.payload == first.payload, "the same first frame");
    }
    if (first.kind == BrowserFrame::Kind::incomplete && size > 0) {
        const BrowserFrame shorter = live::live_feed::read_frame(data, size - 1);
        check(shorter.kind == BrowserFrame::Kind::incomplete, "fewer bytes are incomplete too");
    }
    return 0;
}

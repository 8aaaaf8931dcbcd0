/*
 * Encodes and decodes the envelope layout described in the header: integers are written big-endian
 * and strings get a u16 length, while a batch is form byte 2 followed by envelopes that each carry
 * a u32 length. Reader walks a view with a cursor and throws std::invalid_argument whenever fewer
 * bytes remain than a field needs. SeenEnvelopes remembers published (run id, sequence) pairs
 * under one mutex, as a bit window per run id, and evicts the least recently used run when full.
 */
#include "cluster_monitor/forward_envelope.h"

#include <stdexcept>

namespace cluster_monitor {
namespace {

// The first byte tells a single envelope (1) from a batch (2).
constexpr std::uint8_t form = 1;
constexpr std::uint8_t batch_form = 2;

// Appends the low `bytes` bytes of v, most significant first: v = 0x0102 with bytes = 2 gives 0x01
// then 0x02.
void put_int(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_text(std::string& out, const std::string& s) {
    // The length must fit the u16 prefix; fields already appended to `out` stay there when this
    // throws.
    if (s.size() > 0xffff) throw std::invalid_argument("envelope field longer than 65,535 bytes");
    put_int(out, s.size(), 2);
    out += s;
}

struct Reader {
    std::string_view in;
    std::size_t at = 0;
    std::uint64_t integer(int bytes) {
        // Compares what remains rather than at + bytes, so the test cannot wrap.
        if (in.size() - at < static_cast<std::size_t>(bytes))
            throw std::invalid_argument("envelope cut short");
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[at++]);
        return v;
    }
    std::string text() {
        const std::size_t n = integer(2);
        if (in.size() - at < n) throw std::invalid_argument("envelope cut short");
        std::string s(in.substr(at, n));
        at += n;
        return s;
    }
};

}  // namespace

std::string encode_envelope(const Envelope& e) {
    const LinkProperties& p = e.properties;
    std::string out;
    // The 40 bytes cover the fixed fields and the length prefixes, which total 34; user properties
    // may grow the string further.
    out.reserve(40 + e.topic.size() + e.payload.size() + p.response_topic.size() +
                p.content_type.size() + p.correlation_data.size());
    out.push_back(static_cast<char>(form));
    put_int(out, e.run_id, 8);
    put_int(out, e.sequence, 8);
    put_int(out, static_cast<std::uint64_t>(e.qos), 1);
    put_int(out, e.retain ? 1 : 0, 1);
    put_text(out, e.topic);
    put_int(out, static_cast<std::uint64_t>(p.payload_format_indicator), 1);
    put_int(out, p.message_expiry_interval, 4);
    put_text(out, p.response_topic);
    put_text(out, p.content_type);
    put_text(out, p.correlation_data);
    if (p.user_properties.size() > 0xffff) throw std::invalid_argument("too many user properties");
    put_int(out, p.user_properties.size(), 2);
    for (const auto& [name, value] : p.user_properties) {
        put_text(out, name);
        put_text(out, value);
    }
    // The payload has no length prefix, so it must come last; decoding takes whatever follows the
    // properties.
    out += e.payload;
    return out;
}

Envelope decode_envelope(std::string_view bytes) {
    Reader r{bytes};
    if (r.integer(1) != form) throw std::invalid_argument("not an envelope of a known form");
    Envelope e;
    e.run_id = r.integer(8);
    e.sequence = r.integer(8);
    e.qos = static_cast<int>(r.integer(1));
    // Any QoS above 2 is refused, while any nonzero retain byte reads as true.
    if (e.qos > 2) throw std::invalid_argument("envelope with QoS " + std::to_string(e.qos));
    e.retain = r.integer(1) != 0;
    e.topic = r.text();
    LinkProperties& p = e.properties;
    p.payload_format_indicator = static_cast<int>(r.integer(1));
    p.message_expiry_interval = static_cast<std::uint32_t>(r.integer(4));
    p.response_topic = r.text();
    p.content_type = r.text();
    p.correlation_data = r.text();
    for (std::uint64_t n = r.integer(2); n > 0; --n) {
        // The name is read into its own variable so that it is consumed before the value; the
        // order in which function arguments are evaluated is unspecified.
        std::string name = r.text();
        p.user_properties.emplace_back(std::move(name), r.text());
    }
    e.payload = std::string(bytes.substr(r.at));
    return e;
}

std::string start_batch() {
    return std::string(1, static_cast<char>(batch_form));
}

void add_to_batch(std::string& batch, std::string_view envelope) {
    put_int(batch, envelope.size(), 4);
    batch.append(envelope);
}

bool is_batch(std::string_view bytes) {
    return !bytes.empty() && static_cast<std::uint8_t>(bytes[0]) == batch_form;
}

std::vector<std::string_view> batch_entries(std::string_view bytes) {
    if (!is_batch(bytes)) throw std::invalid_argument("not a batch of envelopes");
    // The cursor starts past the form byte. The views point into `bytes`, which must outlive them,
    // and a batch holding only its form byte yields no entries.
    Reader r{bytes, 1};
    std::vector<std::string_view> out;
    while (r.at < bytes.size()) {
        const std::size_t n = r.integer(4);
        if (bytes.size() - r.at < n) throw std::invalid_argument("batch cut short");
        out.push_back(bytes.substr(r.at, n));
        r.at += n;
    }
    return out;
}

std::string raw_user_properties(const LinkProperties& p) {
    std::string out;
    for (const auto& [name, value] : p.user_properties) {
        out.push_back(0x26);
        put_text(out, name);
        put_text(out, value);
    }
    return out;
}

// The window is raised to at least 64 so that a run's bits have at least one word, and runs to at
// least 1 so eviction always leaves room.
SeenEnvelopes::SeenEnvelopes(std::size_t window, std::size_t runs)
    : window_(window < 64 ? 64 : window), runs_(runs < 1 ? 1 : runs) {}

bool SeenEnvelopes::test(const Run& r, std::uint64_t s) const {
    // Sequence s maps to bit s % window: with window 131072, s = 131075 lands on word 0, bit 3,
    // the same bit as s = 3.
    const std::size_t i = s % window_;
    return (r.bits[i / 64] >> (i % 64)) & 1u;
}

void SeenEnvelopes::set(Run& r, std::uint64_t s, bool on) {
    const std::size_t i = s % window_;
    if (on)
        r.bits[i / 64] |= std::uint64_t(1) << (i % 64);
    else
        r.bits[i / 64] &= ~(std::uint64_t(1) << (i % 64));
}

bool SeenEnvelopes::first_time(std::uint64_t run_id, std::uint64_t sequence) {
    std::lock_guard l(mutex_);
    auto it = by_run_.find(run_id);
    if (it == by_run_.end()) {
        // When the table is full, every run is scanned and the one with the smallest last_used is
        // dropped.
        if (by_run_.size() >= runs_) {
            auto oldest = by_run_.begin();
            for (auto j = by_run_.begin(); j != by_run_.end(); ++j)
                if (j->second.last_used < oldest->second.last_used) oldest = j;
            by_run_.erase(oldest);
        }
        it = by_run_.emplace(run_id, Run{}).first;
        // Allocates ceil(window / 64) words, e.g. 2 for a window of 100; the first sequence
        // offered becomes the run's highest.
        it->second.bits.assign((window_ + 63) / 64, 0);
        it->second.highest = sequence;
        it->second.last_used = ++clock_;
        set(it->second, sequence, true);
        return true;
    }
    Run& r = it->second;
    r.last_used = ++clock_;
    if (sequence > r.highest) {
        // The sequences between the old highest and this one have not been seen.
        if (sequence - r.highest >= window_) {
            std::fill(r.bits.begin(), r.bits.end(), 0);
        } else {
            for (std::uint64_t s = r.highest + 1; s < sequence; ++s) set(r, s, false);
        }
        r.highest = sequence;
        set(r, sequence, true);
        return true;
    }
    // Sequences a full window or more below the highest are reported as repeats.
    if (r.highest - sequence >= window_) return false;
    if (test(r, sequence)) return false;
    set(r, sequence, true);
    return true;
}

void SeenEnvelopes::forget(std::uint64_t run_id, std::uint64_t sequence) {
    std::lock_guard l(mutex_);
    auto it = by_run_.find(run_id);
    // Does nothing for an unknown run, or for a sequence outside the window at or below the
    // highest.
    if (it == by_run_.end() || it->second.highest - sequence >= window_ ||
        sequence > it->second.highest)
        return;
    set(it->second, sequence, false);
}

}  // namespace cluster_monitor

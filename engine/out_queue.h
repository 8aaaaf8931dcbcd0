// out_queue.h - bytes waiting to be written to one client.
//
// A queue of segments: bytes of its own (packet headers, acknowledgements,
// small packets, appended to each other) and payloads shared with the
// message they belong to. A payload delivered to many subscribers is thus
// held once and written from where it is (one gather write of header plus
// payload), never copied per delivery. Not thread-safe: its owner guards it.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::engine {

class OutQueue {
public:
    // Payloads shorter than this are copied: for them a copy is cheaper than
    // one more reference and one more buffer in the gather write.
    static constexpr size_t kShareMin = 1024;

    bool empty() const { return bytes_ == 0; }
    size_t size() const { return bytes_; }

    void append(std::string_view b) {
        if (b.empty()) return;
        if (segments_.size() == front_ || segments_.back().owner) segments_.emplace_back();
        segments_.back().bytes.append(b);
        bytes_ += b.size();
    }
    // Room for `n` more bytes of its own without growing step by step.
    void reserve(size_t n) {
        if (segments_.size() == front_ || segments_.back().owner) segments_.emplace_back();
        std::string& b = segments_.back().bytes;
        b.reserve(b.size() + n);
    }
    // `data` stays valid as long as `owner` lives.
    void append_shared(std::shared_ptr<const void> owner, std::string_view data) {
        if (data.size() < kShareMin) {
            append(data);
            return;
        }
        Segment s;
        s.owner = std::move(owner);
        s.view = data;
        segments_.push_back(std::move(s));
        bytes_ += data.size();
    }

    // Buffers for one gather write of everything queued (at most `max`);
    // valid until the queue changes.
    void buffers(std::vector<boost::asio::const_buffer>& out, size_t max = SIZE_MAX) const {
        out.clear();
        out.reserve(std::min(max, segments_.size() - front_));
        for (size_t i = front_; i < segments_.size() && out.size() < max; ++i) {
            const Segment& s = segments_[i];
            std::string_view d = s.owner ? s.view : std::string_view(s.bytes);
            if (i == front_) d.remove_prefix(offset_);
            out.emplace_back(d.data(), d.size());
        }
    }
    // Drops the first `n` bytes (written).
    void consume(size_t n) {
        bytes_ -= std::min(n, bytes_);
        while (n > 0 && front_ < segments_.size()) {
            const Segment& s = segments_[front_];
            size_t left = (s.owner ? s.view.size() : s.bytes.size()) - offset_;
            if (n < left) {
                offset_ += n;
                return;
            }
            n -= left;
            offset_ = 0;
            ++front_;
        }
        if (bytes_ == 0) clear();
    }

    void clear() {
        segments_.clear();
        bytes_ = 0;
        front_ = offset_ = 0;
    }
    void swap(OutQueue& o) noexcept {
        segments_.swap(o.segments_);
        std::swap(bytes_, o.bytes_);
        std::swap(front_, o.front_);
        std::swap(offset_, o.offset_);
    }
    // Gives back the memory of a queue that once held many segments.
    void shrink() {
        if (segments_.capacity() > 64) std::vector<Segment>().swap(segments_);
    }

private:
    struct Segment {
        std::string bytes;                  // own bytes (no owner)
        std::shared_ptr<const void> owner;  // keeps `view` alive
        std::string_view view;
    };
    std::vector<Segment> segments_;
    size_t bytes_ = 0;
    size_t front_ = 0, offset_ = 0;  // written part of segments_
};

}  // namespace lumora::engine

// keep_alive.h - keep-alive supervision of the connections of one I/O
// thread with one timer for all of them.
//
// A timer per connection costs about 200 bytes while it waits (the timer and
// its pending wait); the watch costs a pointer per watched connection and
// four bytes inside it. Every tick it asks each watched member to check its
// own deadline, so a time-out is found at most one tick after it falls due.
// Everything runs on the I/O thread of the watch's io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumora::engine {

class KeepAliveWatch {
public:
    // Base of a watched object: where it sits in the watch.
    struct Member {
        static constexpr uint32_t kNone = 0xFFFFFFFFu;
        uint32_t keep_alive_slot = kNone;
        bool watched() const { return keep_alive_slot != kNone; }
    };
    // Called for every watched member at every tick with the clock's time.
    // It may unwatch the member it is given (and only that one).
    using Check = void (*)(Member&, double now);
    using Clock = double (*)();

    KeepAliveWatch(boost::asio::io_context& ioc, Check check, Clock clock,
                   std::chrono::milliseconds tick = std::chrono::milliseconds(500))
        : ioc_(ioc), check_(check), clock_(clock), tick_(tick) {}
    // Members still watched (at shutdown) are let go without a check.
    ~KeepAliveWatch() {
        for (Member* m : members_) m->keep_alive_slot = Member::kNone;
    }
    KeepAliveWatch(const KeepAliveWatch&) = delete;
    KeepAliveWatch& operator=(const KeepAliveWatch&) = delete;

    void watch(Member& m) {
        if (m.watched()) return;
        m.keep_alive_slot = uint32_t(members_.size());
        members_.push_back(&m);
        if (!armed_) arm();
    }
    void unwatch(Member& m) {
        if (!m.watched()) return;
        const uint32_t slot = m.keep_alive_slot;
        Member* last = members_.back();
        members_[slot] = last;
        last->keep_alive_slot = slot;
        members_.pop_back();
        m.keep_alive_slot = Member::kNone;
        if (members_.capacity() > 64 && members_.size() < members_.capacity() / 4)
            members_.shrink_to_fit();
    }
    size_t size() const { return members_.size(); }

    // One round of checks (what the timer runs every tick).
    void tick(double now) {
        // A check may unwatch its member, which moves the last one into its
        // slot: that slot is then checked again.
        for (size_t i = 0; i < members_.size();) {
            Member* m = members_[i];
            check_(*m, now);
            if (i < members_.size() && members_[i] == m) ++i;
        }
    }

private:
    void arm() {
        if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(ioc_);
        armed_ = true;
        timer_->expires_after(tick_);
        timer_->async_wait([this](boost::system::error_code ec) {
            armed_ = false;
            if (ec) return;
            tick(clock_());
            if (!members_.empty()) arm();
        });
    }

    boost::asio::io_context& ioc_;
    Check check_;
    Clock clock_;
    std::chrono::milliseconds tick_;
    std::vector<Member*> members_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
    bool armed_ = false;
};

}  // namespace lumora::engine

// small_mutex.h - a mutex of four bytes, for what every session holds.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumora::engine {

// A mutex of four bytes (std::mutex takes forty) for what every session
// holds: uncontended lock and unlock are one atomic operation each; a
// contended lock sleeps on the state word until the holder wakes it.
class SmallMutex {
public:
    void lock() {
        uint32_t c = 0;
        if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
        // 2: locked and perhaps waited for, so the unlock must wake a waiter.
        if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
        while (c != 0) {
            state_.wait(2, std::memory_order_relaxed);
            c = state_.exchange(2, std::memory_order_acquire);
        }
    }
    bool try_lock() {
        uint32_t c = 0;
        return state_.compare_exchange_strong(c, 1, std::memory_order_acquire);
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

private:
    std::atomic<uint32_t> state_{0};
};

}  // namespace lumora::engine

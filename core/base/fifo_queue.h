#pragma once
// Thread-safe, unbounded first-in first-out queue for hand-offs between threads.
// Any number of producers and consumers; no operation holds the lock while waiting for the
// caller or running caller code.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class FifoQueue {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }

    // Blocks until an item is there.
    T pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty(); });
        return take(lock);
    }

    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        if (items_.empty()) return std::nullopt;
        return take(lock);
    }

    // Waits at most `timeout` for an item.
    template <class Rep, class Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); }))
            return std::nullopt;
        return take(lock);
    }

    // Moves every item there is to the end of `into`, in order, under one lock; returns how
    // many. Never waits.
    std::size_t take_all(std::deque<T>& into) {
        std::lock_guard lock(mutex_);
        const std::size_t n = items_.size();
        if (into.empty()) {
            into.swap(items_);
        } else {
            for (T& v : items_) into.push_back(std::move(v));
            items_.clear();
        }
        return n;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    bool empty() const { return size() == 0; }

private:
    T take(std::unique_lock<std::mutex>&) {
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

}  // namespace base

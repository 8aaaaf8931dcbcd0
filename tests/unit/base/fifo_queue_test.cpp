// FifoQueue: order, blocking pop, time-outs, many producers and consumers.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/fifo_queue.h"

namespace {

using base::FifoQueue;
using namespace std::chrono_literals;

// The queue holds move-only values. pop returns the value itself, while try_pop and pop_for wrap
// it in an optional, hence the double dereference for those two. All three take from the same
// front, so 0 to 4 come out in push order whichever call takes them. On the empty queue, try_pop
// returns an empty optional.
TEST(FifoQueue, KeepsOrderAndMovesOnlyTypes) {
    FifoQueue<std::unique_ptr<int>> q;
    EXPECT_TRUE(q.empty());
    for (int i = 0; i < 5; ++i) q.push(std::make_unique<int>(i));
    EXPECT_EQ(q.size(), 5u);
    EXPECT_EQ(*q.pop(), 0);
    EXPECT_EQ(**q.try_pop(), 1);
    EXPECT_EQ(**q.pop_for(1ms), 2);
    EXPECT_EQ(*q.pop(), 3);
    EXPECT_EQ(*q.pop(), 4);
    EXPECT_FALSE(q.try_pop().has_value());
}

// take_all appends the queue's contents to the end of the given deque and returns how many it
// moved. On an empty queue it returns zero and leaves held as it was.
TEST(FifoQueue, TakeAllMovesEverythingInOrderBehindWhatIsHeld) {
    FifoQueue<std::unique_ptr<int>> q;
    std::deque<std::unique_ptr<int>> held;
    EXPECT_EQ(q.take_all(held), 0u);
    for (int i = 0; i < 3; ++i) q.push(std::make_unique<int>(i));
    EXPECT_EQ(q.take_all(held), 3u);
    EXPECT_TRUE(q.empty());
    for (int i = 3; i < 5; ++i) q.push(std::make_unique<int>(i));
    EXPECT_EQ(q.take_all(held), 2u);  // behind the three still held
    ASSERT_EQ(held.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*held[i], i);
    // After take_all, the emptied queue still takes and gives back new values.
    q.push(std::make_unique<int>(5));
    EXPECT_EQ(*q.pop(), 5);
}

// On an empty queue, pop_for returns an empty optional once its wait runs out. The second call may
// wait up to 10 s but is woken by the push made after 20 ms, so -1 shows up only if no value
// arrives.
TEST(FifoQueue, PopForTimesOutOnEmptyAndWakesOnPush) {
    FifoQueue<int> q;
    EXPECT_FALSE(q.pop_for(20ms).has_value());
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        q.push(7);
    });
    EXPECT_EQ(q.pop_for(10s).value_or(-1), 7);
    producer.join();
}

TEST(FifoQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    FifoQueue<int> q;
    // Values are p * 5000 + i, so v / 5000 gives back the producer. For example, 12345 / 5000 = 2
    // marks item 2345 of producer 2.
    constexpr int producers = 4, per_producer = 5000, consumers = 3;
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> got(consumers);
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            // Only a negative value ends a consumer, and every produced value is zero or more.
            for (int v; (v = q.pop()) >= 0;) got[c].push_back(v);
        });
    std::vector<std::thread> makers;
    for (int p = 0; p < producers; ++p)
        makers.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) q.push(p * per_producer + i);
        });
    for (auto& t : makers) t.join();
    // One -1 per consumer is pushed after all producers have joined, so every real value is ahead
    // of every -1. Each consumer stops at its first -1, so each takes exactly one.
    for (int c = 0; c < consumers; ++c) q.push(-1);
    for (auto& t : threads) t.join();
    std::set<int> all;
    std::size_t n = 0;
    for (auto& g : got) {
        n += g.size();
        all.insert(g.begin(), g.end());
        // Each producer's values reach one consumer in the order they were pushed.
        std::vector<int> last(producers, -1);
        for (int v : g) {
            // A value not above the last one seen from the same producer would mean that
            // producer's pushes came out of order.
            EXPECT_GT(v, last[v / per_producer]);
            last[v / per_producer] = v;
        }
    }
    EXPECT_EQ(n, static_cast<std::size_t>(producers * per_producer));
    // A count equal to the total rules out loss, and a set size equal to the count rules out
    // duplicates.
    EXPECT_EQ(all.size(), n);
}

}  // namespace

// Keep-alive watch of an I/O thread (one timer for all its connections) and
// the sessions' small mutex.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "engine/keep_alive.h"
#include "engine/small_mutex.h"

using lumora::engine::KeepAliveWatch;
using lumora::engine::SmallMutex;

namespace {

// Stands for a connection: silent since `last`, closed when silent for
// `limit` seconds (its check unwatches it and counts the close, as a
// connection posts its own).
struct Client : KeepAliveWatch::Member {
    double last = 0;
    double limit = 0;
    int closes = 0;
    int checks = 0;
    KeepAliveWatch* watch = nullptr;
};

void check(KeepAliveWatch::Member& m, double now) {
    auto& c = static_cast<Client&>(m);
    ++c.checks;
    if (now - c.last < c.limit) return;
    c.watch->unwatch(c);
    ++c.closes;
}

double fixed_clock() {
    return 1e9;
}

}  // namespace

TEST(KeepAliveWatch, ClosesEachSilentClientOnceAtItsDeadlineAndNoOtherWithDrivenClock) {
    // Many clients with keep-alives 1..10 s (limit 1.5 times that); every
    // third one keeps talking, one in seven goes away by itself.
    std::vector<Client> clients(3000);
    boost::asio::io_context ioc;
    KeepAliveWatch w(ioc, check, fixed_clock);
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].limit = 1.5 * double(1 + i % 10);
        clients[i].watch = &w;
        w.watch(clients[i]);
    }
    ASSERT_EQ(w.size(), clients.size());
    for (int step = 1; step <= 40; ++step) {
        const double now = step * 0.5;
        for (size_t i = 0; i < clients.size(); i += 3) clients[i].last = now;
        if (step == 2)
            for (size_t i = 1; i < clients.size(); i += 7) w.unwatch(clients[i]);
        w.tick(now);
        for (size_t i = 0; i < clients.size(); ++i) {
            const Client& c = clients[i];
            const bool left = i % 7 == 1 && step >= 2;
            const bool due = i % 3 != 0 && !left && now >= c.limit;
            EXPECT_EQ(c.closes, due ? 1 : 0) << "client " << i << " at " << now;
            EXPECT_EQ(c.watched(), !due && !left) << "client " << i << " at " << now;
        }
    }
    // The talking ones that stayed are still watched, and were checked every
    // round.
    for (size_t i = 0; i < clients.size(); i += 3) {
        if (i % 7 == 1) continue;
        EXPECT_TRUE(clients[i].watched());
        EXPECT_EQ(clients[i].checks, 40);
    }
}

TEST(KeepAliveWatch, TimerRunsOnlyWhileClientsAreWatched) {
    std::vector<Client> clients(3);
    boost::asio::io_context ioc;
    KeepAliveWatch w(ioc, check, fixed_clock, std::chrono::milliseconds(1));
    for (auto& c : clients) {
        c.limit = 1;
        c.watch = &w;
        w.watch(c);
        w.watch(c);  // watching twice is watching once
    }
    ASSERT_EQ(w.size(), 3u);
    // Every client is past its deadline at the first tick; with nobody left
    // the timer is not armed again, so the io_context runs out of work.
    ioc.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(ioc.stopped());
    EXPECT_EQ(w.size(), 0u);
    for (auto& c : clients) EXPECT_EQ(c.closes, 1);
    // Watching again arms it again.
    clients[0].last = 1e9;
    clients[0].limit = 1e9;
    w.watch(clients[0]);
    ioc.restart();
    ioc.run_one_for(std::chrono::seconds(60));
    EXPECT_EQ(clients[0].checks, 2);
    EXPECT_TRUE(clients[0].watched());
}

TEST(KeepAliveWatch, LetsGoOfItsMembersWhenDestroyed) {
    boost::asio::io_context ioc;
    Client c;
    {
        KeepAliveWatch w(ioc, check, fixed_clock);
        w.watch(c);
        EXPECT_TRUE(c.watched());
    }
    EXPECT_FALSE(c.watched());
}

TEST(SmallMutex, ExcludesUnderContention) {
    SmallMutex mu;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200000; ++i) {
                std::lock_guard lk(mu);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 200000L);
    mu.lock();
    std::thread other([&] { EXPECT_FALSE(mu.try_lock()); });
    other.join();
    mu.unlock();
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "live/dashboard_cache.h"

namespace {

using live::dashboard_cache::Bucket;
using live::dashboard_cache::DashboardCounters;

constexpr std::int64_t T = 1'700'000'000;

TEST(DashboardCounters, WindowSlides) {
    DashboardCounters c(false, T);
    ASSERT_EQ(c.range_time(), 6);
    auto b = c.list_of_dicts();
    EXPECT_EQ(b.front().start, T);
    EXPECT_EQ(b.back().end, T + 1800);

    c.on_received("d", "t", "m", T);
    EXPECT_EQ(c.list_of_dicts()[0].count, 1);

    // Not yet the window's span: nothing moves.
    EXPECT_FALSE(c.move_received_window(T + 1799));
    EXPECT_TRUE(c.move_received_window(T + 1800));
    EXPECT_FALSE(c.move_received_window(T + 1800));  // one bucket per pass
    b = c.list_of_dicts();
    EXPECT_EQ(b.front().start, T + 300);
    EXPECT_EQ(c.init_start_timestamp(), T + 300);
    EXPECT_EQ(b.back(), (Bucket{T + 1800, T + 2100, 0, {}}));
    EXPECT_EQ(c.received_total(), 0);  // the first bucket with its count went

    EXPECT_TRUE(c.move_sent_window(T + 1815));
    EXPECT_EQ(c.cmd_init_start_timestamp(), T + 300);

    DashboardCounters m(true, T);
    EXPECT_EQ(m.range_time(), 12);
    EXPECT_EQ(m.min_in_sec(), 3600);
    EXPECT_FALSE(m.move_received_window(T + 1800));
    EXPECT_TRUE(m.move_received_window(T + 3600));
}

TEST(DashboardCounters, NoGapBetweenWindowPasses) {
    DashboardCounters c(false, T);
    // Received 1800 s after the start, before the window thread has moved the window: the
    // message still gets a bucket, and exactly one.
    c.on_received("d", "t", "m", T + 1800);
    c.on_sent(T + 1805);
    auto b = c.list_of_dicts();
    EXPECT_EQ(b.back().start, T + 1800);
    EXPECT_EQ(b.back().count, 1);
    EXPECT_EQ(c.received_total(), 1);
    EXPECT_EQ(c.sent_total(), 1);
    EXPECT_EQ(c.init_start_timestamp(), b.front().start);
    // The window thread then finds nothing to do for that bucket.
    EXPECT_FALSE(c.move_received_window(T + 1815));

    // A long silence: a fresh window on the same grid holds the new message.
    c.on_received("d", "t", "m", T + 100'000);
    b = c.list_of_dicts();
    ASSERT_EQ(b.size(), 6u);
    EXPECT_EQ((b.back().start - T) % 300, 0);
    EXPECT_LE(b.back().start, T + 100'000);
    EXPECT_GT(b.back().end, T + 100'000);
    EXPECT_EQ(c.received_total(), 1);
    for (std::size_t i = 1; i < b.size(); ++i) EXPECT_EQ(b[i].start, b[i - 1].end);

    // Every time of the window falls into exactly one bucket.
    for (std::int64_t t = b.front().start; t < b.back().end; t += 37) {
        int holders = 0;
        for (const auto& k : b) holders += k.start <= t && t < k.end;
        EXPECT_EQ(holders, 1);
    }
    // A time before the window counts nowhere.
    c.on_received("d", "t", "m", T);
    EXPECT_EQ(c.received_total(), 1);
}

// The received list takes messages both ways: a payload shared with its other users, and raw
// bytes copied into the list's own slots (whose text, a bytes literal for binary bytes, is made
// when the list is read). Both count alike, keep their order, and a slot that held a large
// payload holds the small one that follows it exactly.
TEST(DashboardCounters, ReceivedListTakesSharedAndRawPayloads) {
    DashboardCounters c(false, T);
    const std::string large(300 * 1024, 'L');
    const std::string binary("\x00\xff", 2);
    struct Case {
        bool raw;
        std::string device, topic, bytes;
    };
    const std::vector<Case> cases = {
        {true, "d1", "t/1", "first"}, {false, "d2", "t/2", "shared"},
        {true, "d3", "t/3", large},   {true, "d4", "t/4", binary},
        {false, "d5", "t/5", ""},     {true, "d6", "t/6", "small after large"},
        {true, "d7", "t/7", "x"},     {true, "d8", "t/8", large},
    };
    std::int64_t t = T;
    for (const auto& k : cases) {
        if (k.raw)
            c.on_received_bytes(k.device, k.topic, k.bytes, ++t);
        else
            c.on_received(k.device, k.topic, base::Payload(k.bytes), ++t);
    }
    EXPECT_EQ(c.received_total(), static_cast<std::int64_t>(cases.size()));
    const auto r = c.recv_publish();
    ASSERT_EQ(r.size(), 5u);
    for (std::size_t i = 0; i < r.size(); ++i) {
        const Case& k = cases[cases.size() - 1 - i];  // newest first
        EXPECT_EQ(r[i].device, k.device);
        EXPECT_EQ(r[i].topic, k.topic);
        EXPECT_EQ(r[i].time, T + static_cast<std::int64_t>(cases.size() - i));
        if (k.bytes == binary)
            EXPECT_EQ(r[i].message, "b'\\x00\\xff'");
        else
            EXPECT_EQ(r[i].message, k.bytes);
    }
    // Read twice, the same.
    EXPECT_EQ(c.recv_publish(), r);
}

// A payload kept by its owner (the engine's hold) is listed as it stands, not copied, and its
// hold is given back exactly once: when its slot takes another message (held, raw or shared)
// or the list goes.
TEST(RecentMessages, HeldPayloadsAreKeptUntilTheirSlotIsReused) {
    static std::multiset<int> released;
    released.clear();
    auto release = [](void* h) { released.insert(*static_cast<int*>(h)); };
    int ids[4] = {1, 2, 3, 4};
    const std::string big(5000, 'x'), other = "raw";
    {
        live::dashboard_cache::RecentMessages list(2);
        list.append_bytes("d", "t", big, T, 1, {&ids[0], release, big});
        list.append_bytes("d", "t", big, T, 2, {&ids[1], release, big});
        EXPECT_TRUE(released.empty());
        auto r = list.get_buffer();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].message, big);
        EXPECT_EQ(r[1].message, big);
        list.append_bytes("d", "t", other, T, 3);  // raw over held: 1 goes
        EXPECT_EQ(released, (std::multiset<int>{1}));
        list.append(live::dashboard_cache::MessageEntry{"d", "t", base::Payload("s"), T}, 4);
        EXPECT_EQ(released, (std::multiset<int>{1, 2}));
        list.append_bytes("d", "t", big, T, 5, {&ids[2], release, big});
        list.append_bytes("d", "t", big, T, 6, {&ids[3], release, big});
        EXPECT_EQ(released, (std::multiset<int>{1, 2}));  // over a raw and a shared one
        r = list.get_buffer();
        EXPECT_EQ(r[0].message, big);
    }
    EXPECT_EQ(released, (std::multiset<int>{1, 2, 3, 4}));
}

TEST(DashboardCounters, TopicsAndLists) {
    DashboardCounters c(false, T);
    c.on_received("d", "a", "1", T + 1);
    c.on_received("d", "b", "2", T + 2);
    c.on_received("d", "a", "3", T + 3);
    EXPECT_EQ(c.list_of_dicts()[0].topic, (std::vector<std::string>{"a", "b"}));
    for (int i = 0; i < 6; ++i) c.on_received("d", "x", std::to_string(i), T + 10);
    auto r = c.recv_publish();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r.front().message, "5");  // newest first

    for (int i = 0; i < 6; ++i) c.on_connect("same", "ip", T);
    EXPECT_EQ(c.connect_buffer().size(), 6u);
    for (int i = 0; i < 5; ++i) c.on_connect("other" + std::to_string(i), "ip", T);
    auto cb = c.connect_buffer();
    EXPECT_EQ(cb.size(), 10u);
    EXPECT_EQ(cb.back().device, "same");  // the oldest "same" went

    c.on_disconnect("same", "ip", T + 5);
    for (const auto& e : c.connect_buffer()) EXPECT_NE(e.device, "same");
    EXPECT_EQ(c.disconnect_buffer().front().device, "same");
    EXPECT_EQ(c.active_connect(), 10);
    EXPECT_EQ(c.deactive_connect(), 1);

    DashboardCounters d(false, T);
    d.on_disconnect("x", "ip", T);
    EXPECT_EQ(d.active_connect(), -1);
    d.on_connect("x", "ip", T);
    d.on_connect("y", "ip", T);
    EXPECT_EQ(d.deactive_connect(), 0);
    EXPECT_TRUE(d.disconnect_buffer().empty());

    for (int i = 0; i < 7; ++i) d.on_error("x", "detail", "ip", T + i);
    EXPECT_EQ(d.error_log().size(), 5u);
    EXPECT_TRUE(d.claim_fill());
    EXPECT_FALSE(d.claim_fill());
}

// The disconnected count is the number of client ids not connected (the device list's
// "disconnected" filter): a brand-new client's connect does not lower it, a disconnect counts
// its client once, a reconnect of a counted client lowers it; the ids the database has as not
// connected replace what was counted.
TEST(DashboardCounters, DisconnectedCountsClientsNotConnected) {
    DashboardCounters c(false, T);
    struct Step {
        bool connect;
        const char* id;
        std::int64_t disconnected;
    };
    const Step steps[] = {
        {false, "a", 1}, {false, "b", 2}, {true, "new", 2}, {true, "a", 1},
        {false, "a", 2}, {false, "a", 2},  // a second report of one disconnect counts once
        {true, "a", 1},  {true, "b", 0},  {true, "b", 0},
    };
    for (const auto& s : steps) {
        if (s.connect)
            c.on_connect(s.id, "ip", T);
        else
            c.on_disconnect(s.id, "ip", T);
        EXPECT_EQ(c.deactive_connect(), s.disconnected)
            << (s.connect ? "connect " : "cut ") << s.id;
    }
    EXPECT_FALSE(c.disconnected_filled());
    EXPECT_TRUE(c.claim_disconnected_fill());
    EXPECT_FALSE(c.claim_disconnected_fill());
    c.set_disconnected({"old1", "old2", "old1"});
    EXPECT_EQ(c.deactive_connect(), 2);
    c.on_connect("old1", "ip", T);
    c.on_connect("never-seen", "ip", T);
    EXPECT_EQ(c.deactive_connect(), 1);
}

// The counts since the start are never lowered when the windows move.
TEST(DashboardCounters, CountsSinceStart) {
    DashboardCounters c(false, T);
    c.on_received("d", "a", "1", T);
    c.on_sent(T);
    c.on_sent(T + 1);
    c.on_received("d", "a", "2", T + 3 * 1800);  // far beyond the window: it moves on
    EXPECT_EQ(c.received_total(), 1);
    EXPECT_EQ(c.received_since_start(), 2);
    EXPECT_EQ(c.sent_since_start(), 2);
}

TEST(DashboardCounters, Install) {
    DashboardCounters c(false, T);
    std::vector<Bucket> b;
    for (int i = 0; i < 6; ++i) b.push_back(Bucket{T - 900 + 300 * i, T - 600 + 300 * i, i, {}});
    c.install_received(b);
    EXPECT_EQ(c.init_start_timestamp(), T - 900);
    EXPECT_EQ(c.received_total(), 15);
}

// A message counted before an install goes into the window the install replaces, as it would
// have had it been counted there at once; the count since the start keeps it.
TEST(DashboardCounters, InstallTakesInWhatWasCountedBefore) {
    DashboardCounters c(false, T);
    c.on_received("d", "a", "1", T);
    c.on_sent(T);
    std::vector<Bucket> b;
    for (int i = 0; i < 6; ++i) b.push_back(Bucket{T - 900 + 300 * i, T - 600 + 300 * i, 1, {}});
    c.install_received(b);
    c.install_sent(b);
    EXPECT_EQ(c.list_of_dicts(), b);
    EXPECT_EQ(c.cmd_list_of_dicts(), b);
    EXPECT_EQ(c.received_since_start(), 1);
    EXPECT_EQ(c.sent_since_start(), 1);
}

// Many threads count at once (as the engine's I/O threads do), over several seconds, buckets
// and window moves, while a reader reads: every figure ends exactly as one thread counting the
// same messages gets it, and the counts since the start never go down while they are read.
TEST(DashboardCounters, ManyThreadsCountExactly) {
    constexpr int threads = 24;  // more than the shards: some threads share one
    constexpr int per_thread = 4000;
    // More topics than a shard looks through one by one: its look-up set is used too.
    std::vector<std::string> topics = {"a", "b/c", "d", "e/f/g", "h"};
    for (int i = 0; i < 12; ++i) topics.push_back("t/" + std::to_string(i));
    // The time of message i of thread n: runs of equal seconds, forwards and backwards, from
    // before the window to past its end (which moves it on).
    auto time_of = [](int n, int i) -> std::int64_t {
        return T - 50 + ((i / 7) * 37 + n * 101) % 2500;
    };
    auto topic_of = [&](int n, int i) { return topics[(n + i / 3) % topics.size()]; };

    DashboardCounters c(false, T);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::int64_t last_r = 0, last_s = 0;
        while (!done.load()) {
            const std::int64_t r = c.received_since_start(), s = c.sent_since_start();
            EXPECT_GE(r, last_r);
            EXPECT_GE(s, last_s);
            last_r = r;
            last_s = s;
            const auto b = c.list_of_dicts();
            EXPECT_EQ(b.size(), 6u);
            for (std::size_t i = 1; i < b.size(); ++i) EXPECT_EQ(b[i].start, b[i - 1].end);
        }
    });
    std::vector<std::thread> writers;
    for (int n = 0; n < threads; ++n)
        writers.emplace_back([&, n] {
            for (int i = 0; i < per_thread; ++i) {
                const std::int64_t t = time_of(n, i);
                if (i % 2)
                    c.on_received_bytes("dev" + std::to_string(n), topic_of(n, i), "m", t);
                else
                    c.on_received("dev" + std::to_string(n), topic_of(n, i), "m", t);
                c.on_sent(t);
                c.on_sent(t + 1);
            }
        });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();

    DashboardCounters one(false, T);
    for (int n = 0; n < threads; ++n)
        for (int i = 0; i < per_thread; ++i) {
            one.on_received("dev", topic_of(n, i), "m", time_of(n, i));
            one.on_sent(time_of(n, i));
            one.on_sent(time_of(n, i) + 1);
        }
    EXPECT_EQ(c.received_since_start(), threads * per_thread);
    EXPECT_EQ(c.sent_since_start(), 2 * threads * per_thread);
    EXPECT_EQ(c.init_start_timestamp(), one.init_start_timestamp());
    EXPECT_EQ(c.cmd_init_start_timestamp(), one.cmd_init_start_timestamp());
    EXPECT_EQ(c.received_total(), one.received_total());
    EXPECT_EQ(c.sent_total(), one.sent_total());
    EXPECT_GT(c.received_total(), 0);
    EXPECT_EQ(c.cmd_list_of_dicts(), one.cmd_list_of_dicts());
    const auto got = c.list_of_dicts(), want = one.list_of_dicts();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, want[i].start);
        EXPECT_EQ(got[i].count, want[i].count) << i;
        // Each topic once; the order of first sight is the threads' race.
        EXPECT_EQ(std::set<std::string>(got[i].topic.begin(), got[i].topic.end()).size(),
                  got[i].topic.size());
        EXPECT_EQ(std::set<std::string>(got[i].topic.begin(), got[i].topic.end()),
                  std::set<std::string>(want[i].topic.begin(), want[i].topic.end()));
    }
    // The window threads' pass after it all finds the same windows.
    EXPECT_EQ(c.move_received_window(T + 5000), one.move_received_window(T + 5000));
    EXPECT_EQ(c.list_of_dicts().front().start, one.list_of_dicts().front().start);
}

// A sent time far from the counters' start is counted as any other (it moves the window on);
// the counts of the seconds before it are kept.
TEST(DashboardCounters, SentFarFromTheStart) {
    DashboardCounters c(false, T);
    c.on_sent(T);
    c.on_sent(T);
    const std::int64_t far = T + (std::int64_t{1} << 33);
    c.on_sent(far);
    c.on_sent(far);
    EXPECT_EQ(c.sent_since_start(), 4);
    EXPECT_EQ(c.sent_total(), 2);
    const auto b = c.cmd_list_of_dicts();
    EXPECT_LE(b.back().start, far);
    EXPECT_GT(b.back().end, far);
    EXPECT_EQ(b.back().count, 2);
    c.on_sent(far + 1);
    EXPECT_EQ(c.cmd_list_of_dicts().back().count, 3);
}

// The received list is the newest messages of all threads together, newest first, and the
// installed ones take their place in that order too.
TEST(DashboardCounters, ReceivedListAcrossThreads) {
    DashboardCounters c(false, T);
    int n = 0;
    auto from_thread = [&](int count) {
        std::thread([&] {
            for (int i = 0; i < count; ++i) {
                ++n;
                c.on_received_bytes(std::to_string(n), "t", std::to_string(n), T + n);
            }
        }).join();
    };
    from_thread(3);  // 1..3
    from_thread(2);  // 4, 5
    from_thread(1);  // 6
    c.append_received({"installed", "t", base::Payload("7"), T + 7});
    ++n;
    from_thread(1);  // 8
    const auto r = c.recv_publish();
    ASSERT_EQ(r.size(), 5u);
    const std::vector<std::string> want = {"8", "7", "6", "5", "4"};
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].message, want[i]);
    EXPECT_EQ(r[1].device, "installed");
    EXPECT_EQ(c.received_since_start(), 7);
}

}  // namespace

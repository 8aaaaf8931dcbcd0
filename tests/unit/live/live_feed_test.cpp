#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "bridge_test_env.h"
#include "live/live_feed.h"
#include "live/session_store.h"
#include "ws_test_client.h"

namespace {

const std::string marker = "marker";

// A browser frame: first byte `b1`, masked `payload` (7-bit, 16-bit or 64-bit length form).
std::string masked(unsigned char b1, const std::string& payload, bool long_form = false) {
    std::string f(1, static_cast<char>(b1));
    if (long_form) {
        f += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
    } else if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {9, 8, 7, 6};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

class LiveFeed : public ::testing::Test {
protected:
    void SetUp() override {
        base::globalvar::reset_defaults();
        base::globalvar::change_settings(
            [](base::globalvar::Settings& s) { s.web_authentication = "default"; });
        port_ = live_feed_port();
        ASSERT_GT(port_, 0);
        store_ = &live::sessions::createSessionStore();
    }
    void TearDown() override { base::globalvar::reset_defaults(); }

    std::string cookie_for(const std::string& sid) {
        return "Cookie: other=1; lumora=\"" +
               live::sessions::create_signed_value(live::sessions::cookie_name, sid) + "\"\r\n";
    }
    // Waits until `c` receives broadcasts (it is on the list).
    static bool joined(WsTestClient& c) {
        for (int i = 0; i < 50; ++i) {
            live::live_feed::send_message_to_all(marker);
            if (c.read_frame(100) == marker) {
                while (c.read_frame(100)) {
                }
                return true;
            }
        }
        return false;
    }
    // Waits (up to 10 s) until a "routepublish<key>" message has been read; the console id.
    static std::optional<std::int64_t> registered(const std::string& key) {
        auto server = live::live_feed::server();
        std::optional<std::int64_t> id;
        for (int i = 0; i < 500 && !id; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            id = server->event_client(key);
        }
        return id;
    }

    // Opens `console` with the login disabled and registers it under "routepublish<key>";
    // its id once it is on the list.
    std::optional<std::int64_t> open_registered(WsTestClient& console, const std::string& key) {
        base::globalvar::change_settings(
            [](base::globalvar::Settings& s) { s.web_authentication = "disabled"; });
        if (console.handshake(port_) != 101 || !joined(console)) return std::nullopt;
        console.send_text("routepublish" + key);
        return registered(key);
    }

    int port_ = 0;
    live::sessions::SessionStore* store_ = nullptr;
};

TEST_F(LiveFeed, SessionCheckAtHandshake) {
    std::string sid = store_->create_session(
        {{"user", "admin"}, {"name", "admin"}, {"exp", base::epoch_s() + 600}});
    std::string expired = store_->create_session({{"user", "admin"}, {"exp", base::epoch_s() - 1}});
    std::string signed_value =
        live::sessions::create_signed_value(live::sessions::cookie_name, sid);
    struct Case {
        std::string headers;
        int status;
    } cases[] = {
        {cookie_for(sid), 101},
        {"", 403},                                                 // no cookie
        {"Cookie: lumora=" + signed_value + "\r\n", 403},          // without the quotes
        {"Cookie: xlumora=\"" + signed_value + "\"\r\n", 403},     // a cookie of another name
        {"Cookie: a=\"lumora=\"" + signed_value + "\"\r\n", 403},  // inside another's value
        {cookie_for(sid).substr(0, 30) + "X" + cookie_for(sid).substr(31), 403},  // tampered
        {cookie_for(expired), 403},
        {cookie_for(sid) + "Origin: http://127.0.0.1:8080\r\n", 101},
        {cookie_for(sid) + "Origin: https://127.0.0.1:8080\r\n", 101},  // behind a TLS proxy
        {cookie_for(sid) + "Origin: http://127.0.0.1:9999\r\n", 403},   // not the console's port
        {cookie_for(sid) + "Origin: https://127.0.0.1\r\n", 403},
        {cookie_for(sid) + "Origin: ws://127.0.0.1:8080\r\n", 403},
        {cookie_for(sid) + "Origin: http://evil.example\r\n", 403},  // another site
        {cookie_for(sid) + "Origin: null\r\n", 403},
    };
    for (const auto& c : cases) {
        WsTestClient client(port_);
        EXPECT_EQ(client.handshake(port_, c.headers), c.status) << c.headers;
        if (c.status == 101) {
            EXPECT_TRUE(joined(client));
        }
    }

    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.web_authentication = "disabled"; });
    WsTestClient anyone(port_);
    EXPECT_EQ(anyone.handshake(port_), 101);
    EXPECT_TRUE(joined(anyone));
    // Even with the login disabled, a foreign page may not open the feed.
    WsTestClient foreign(port_);
    EXPECT_EQ(foreign.handshake(port_, "Origin: https://evil.example:443\r\n"), 403);
}

TEST_F(LiveFeed, StalledConsoleIsDroppedOthersReceiveEverything) {
    std::string sid = store_->create_session({{"user", "admin"}});
    WsTestClient good(port_);
    WsTestClient stalled(port_, 4096);
    ASSERT_EQ(good.handshake(port_, cookie_for(sid)), 101);
    ASSERT_EQ(stalled.handshake(port_, cookie_for(sid)), 101);
    ASSERT_TRUE(joined(good));
    ASSERT_TRUE(joined(stalled));
    while (good.read_frame(200)) {
    }  // the markers of the second join

    // The stalled console stops reading; the good one reads everything. The server never
    // makes the sender wait; the test's sender keeps at most 500 frames ahead of the good
    // console, so that only the stalled one can outgrow its bound however slow the machine.
    const std::string big(8000, 'x');
    const int count = 4000;
    std::atomic<int> received{0};
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (i - received.load() > 500 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            live::live_feed::send_message_to_all(std::to_string(i) + big);
        }
    });
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{sender};
    while (received < count) {
        auto f = good.read_frame(5000);
        ASSERT_TRUE(f) << "after " << received;
        if (*f == marker) continue;  // a late one of the second join
        ASSERT_TRUE(*f == std::to_string(received) + big) << "frame " << received;
        ++received;
    }
    EXPECT_EQ(received, count);
    EXPECT_TRUE(stalled.closed_by_server(10000));
    // The good console is still on the list.
    live::live_feed::send_message_to_all("after");
    EXPECT_EQ(good.read_frame(), "after");
}

// A console that pauses (its browser busy, a slow network) while many small messages go out is
// held by the bytes it has queued, not dropped for the number of frames: 20,000 frames of 100
// bytes wait for it, and it then gets every one.
TEST_F(LiveFeed, PausedConsoleGetsManySmallFramesAfterItsPause) {
    std::string sid = store_->create_session({{"user", "admin"}});
    WsTestClient paused(port_, 4096);
    ASSERT_EQ(paused.handshake(port_, cookie_for(sid)), 101);
    ASSERT_TRUE(joined(paused));
    const std::string small(100, 's');
    const int count = 20000;
    for (int i = 0; i < count; ++i) live::live_feed::send_message_to_all(std::to_string(i) + small);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pause
    for (int i = 0; i < count; ++i) {
        auto f = paused.read_frame(5000);
        ASSERT_TRUE(f) << "after " << i;
        if (*f == marker) {
            --i;
            continue;
        }
        ASSERT_EQ(*f, std::to_string(i) + small);
    }
    live::live_feed::send_message_to_all("after");
    EXPECT_EQ(paused.read_frame(), "after");
}

// The engine callbacks build feed messages only while a console listens: the feed says so from
// the moment a console is on its list until its connection is gone.
TEST_F(LiveFeed, ListeningWhileAConsoleIsConnected) {
    const auto until = [](bool want) {
        for (int i = 0; i < 200 && live::live_feed::listening() != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return live::live_feed::listening() == want;
    };
    ASSERT_TRUE(until(false));  // the consoles of earlier tests have gone
    std::string sid = store_->create_session({{"user", "admin"}});
    {
        WsTestClient console(port_);
        ASSERT_EQ(console.handshake(port_, cookie_for(sid)), 101);
        ASSERT_TRUE(joined(console));
        EXPECT_TRUE(live::live_feed::listening());
    }
    EXPECT_TRUE(until(false));
}

TEST_F(LiveFeed, EndedSessionStopsReceiving) {
    std::string sid = store_->create_session({{"user", "admin"}});
    WsTestClient console(port_);
    ASSERT_EQ(console.handshake(port_, cookie_for(sid)), 101);
    ASSERT_TRUE(joined(console));
    store_->delete_session(sid);  // logout
    live::live_feed::send_message_to_all("secret");
    EXPECT_NE(console.read_frame(1000), "secret");
    EXPECT_TRUE(console.closed_by_server(5000));
}

TEST_F(LiveFeed, FrameSizesAndClientMessages) {
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.web_authentication = "disabled"; });
    WsTestClient console(port_);
    ASSERT_EQ(console.handshake(port_), 101);
    ASSERT_TRUE(joined(console));
    struct Case {
        std::size_t size;
        std::size_t header;
    } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (const auto& c : cases) {
        live::live_feed::send_message_to_all(std::string(c.size, 'a'));
        auto f = console.read_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->size(), c.size);
        EXPECT_EQ(console.last_header_size(), c.header);
    }
    // Bytes that are not UTF-8 are not sent.
    live::live_feed::send_message_to_all("\xff");
    live::live_feed::send_message_to_all("ok");
    EXPECT_EQ(console.read_frame(), "ok");

    console.send_text("routepublishkey1");
    auto server = live::live_feed::server();
    const auto id = registered("key1");
    ASSERT_TRUE(id);
    server->send_message(*id, "just you");
    EXPECT_EQ(console.read_frame(), "just you");
    EXPECT_THROW(server->send_message(-5, "x"), std::runtime_error);
}

// Broadcasts, messages made on the feed's thread and messages for one console keep the order
// of the calls however they are mixed, and a console that reads gets every one.
TEST_F(LiveFeed, MixedMessagesKeepTheOrderOfTheCalls) {
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.web_authentication = "disabled"; });
    WsTestClient console(port_);
    ASSERT_EQ(console.handshake(port_), 101);
    ASSERT_TRUE(joined(console));
    console.send_text("routepublishorder");
    const auto id = registered("order");
    ASSERT_TRUE(id);
    auto server = live::live_feed::server();
    const int count = 3000;
    for (int i = 0; i < count; ++i) {
        const std::string text = std::to_string(i) + std::string(i % 7 == 0 ? 3000 : 40, 'o');
        switch (i % 3) {
            case 0:
                server->send_message(*id, text);
                break;
            case 1:
                live::live_feed::send_message_to_all(text);
                break;
            default:
                live::live_feed::post_message_to_all([text] { return std::optional(text); },
                                                     text.size());
        }
    }
    for (int i = 0; i < count; ++i) {
        auto f = console.read_frame(5000);
        ASSERT_TRUE(f) << "after " << i;
        ASSERT_EQ(*f, std::to_string(i) + std::string(i % 7 == 0 ? 3000 : 40, 'o'));
    }
}

// A message larger than a console's send bound, and the messages right behind it, reach a
// console that reads, as a broadcast and as a message for that console alone: the bound drops a
// console that falls behind, not one that is sent a large message.
TEST_F(LiveFeed, MessageLargerThanTheSendBoundReachesAConsoleThatReads) {
    const std::string large(live::live_feed::WebsocketServer::max_queued_bytes + 1000, 'L');
    const auto receives = [&](WsTestClient& console, const std::string& text) {
        auto f = console.read_frame(10000);
        while (f && *f == marker) f = console.read_frame(10000);
        ASSERT_TRUE(f) << "waiting for " << text.size() << " bytes";
        EXPECT_EQ(f->size(), text.size());
        EXPECT_TRUE(*f == text);
    };
    WsTestClient all(port_);
    ASSERT_TRUE(open_registered(all, "all"));
    live::live_feed::send_message_to_all(large);
    live::live_feed::send_message_to_all("after");
    receives(all, large);
    receives(all, "after");

    WsTestClient one(port_);
    const auto id = open_registered(one, "one");
    ASSERT_TRUE(id);
    live::live_feed::server()->send_message(*id, large);
    live::live_feed::server()->send_message(*id, "after");
    receives(one, large);
    receives(one, "after");
}

// While the feed's thread is held up, what is handed to it is bounded whatever it is for: the
// messages for one console count like the broadcasts, and past the bound every console is
// dropped instead of the waiting messages growing without end.
TEST_F(LiveFeed, MessagesForOneConsoleCountTowardsTheBoundOfTheFeedsThread) {
    WsTestClient console(port_);
    const auto id = open_registered(console, "held");
    ASSERT_TRUE(id);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    live::live_feed::post_message_to_all(
        [released] {
            released.wait();
            return std::optional<std::string>("held");
        },
        1);
    const std::string part(1 << 20, 'p');
    const int parts =
        2 * static_cast<int>(live::live_feed::WebsocketServer::max_queued_bytes >> 20);
    int sent = 0;
    try {
        for (; sent < parts; ++sent) live::live_feed::server()->send_message(*id, part);
    } catch (const std::runtime_error&) {
        // dropped: no longer connected
    }
    release.set_value();
    EXPECT_LT(sent, parts);
    EXPECT_TRUE(console.closed_by_server(10000));
}

// A message whose making fails is left out; the messages handed over after it still go out,
// and what it counted against the bound is given back.
TEST_F(LiveFeed, AMessageWhoseMakingFailsIsLeftOut) {
    WsTestClient console(port_);
    ASSERT_TRUE(open_registered(console, "failing"));
    for (int round = 0; round < 3; ++round) {
        live::live_feed::post_message_to_all(
            []() -> std::optional<std::string> { throw std::runtime_error("cannot make it"); },
            live::live_feed::WebsocketServer::max_queued_bytes / 2);
        live::live_feed::send_message_to_all("next " + std::to_string(round));
        EXPECT_EQ(console.read_frame(), "next " + std::to_string(round));
    }
}

// Frames from the browser: masked ones of any length are read whole, also when they arrive in
// pieces; an unmasked frame, a close frame or a frame above 1 MiB ends the connection.
TEST_F(LiveFeed, BrowserFrames) {
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.web_authentication = "disabled"; });
    {
        WsTestClient console(port_);
        ASSERT_EQ(console.handshake(port_), 101);
        ASSERT_TRUE(joined(console));
        const std::string key(300, 'k');
        const std::string frame = masked(0x81, "routepublish" + key);
        console.send_raw(frame.substr(0, 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        console.send_raw(frame.substr(3));
        auto server = live::live_feed::server();
        const auto id = registered(key);
        ASSERT_TRUE(id);
        server->send_message(*id, "long key");
        EXPECT_EQ(console.read_frame(), "long key");
    }
    const std::string unmasked = "\x81\x02hi";
    const std::string close_frame = masked(0x88, "");
    const std::string too_long =
        std::string("\x81\xff\x00\x00\x00\x00\x01\x00\x00\x01", 10) + "mask";
    for (const std::string& bytes : {unmasked, close_frame, too_long}) {
        WsTestClient console(port_);
        ASSERT_EQ(console.handshake(port_), 101);
        ASSERT_TRUE(joined(console));
        console.send_raw(bytes);
        EXPECT_TRUE(console.closed_by_server(5000));
    }
}

// Thousands of small frames in one write are all read (one after the other, not one call
// deeper per frame).
TEST_F(LiveFeed, ManyFramesInOneWrite) {
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.web_authentication = "disabled"; });
    WsTestClient console(port_);
    ASSERT_EQ(console.handshake(port_), 101);
    ASSERT_TRUE(joined(console));
    std::string burst;
    for (int i = 0; i < 50000; ++i) burst += masked(0x81, "x");
    burst += masked(0x81, "routepublishlast");
    console.send_raw(burst);
    const auto id = registered("last");
    ASSERT_TRUE(id);
}

// The frame reader on its own: every prefix of a frame asks for the bytes it lacks, whole
// frames of each length form are unmasked, and the ending frames end.
TEST(BrowserFrameReader, ReadsWholeFramesAndAsksForTheRest) {
    using Kind = live::live_feed::BrowserFrame::Kind;
    auto read = [](const std::string& b) {
        return live::live_feed::read_frame(reinterpret_cast<const unsigned char*>(b.data()),
                                           b.size());
    };
    for (const auto& [payload, long_form] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {"hi", false}, {std::string(300, 'p'), false}, {"long", true}}) {
        const std::string frame = masked(0x81, payload, long_form) + "next";
        const std::size_t whole = frame.size() - 4;
        for (std::size_t n = 0; n < whole; ++n) {
            const auto f = read(frame.substr(0, n));
            ASSERT_EQ(f.kind, Kind::incomplete) << n;
            EXPECT_GT(f.needed, n);
            EXPECT_LE(f.needed, whole);
        }
        const auto f = read(frame);
        ASSERT_EQ(f.kind, Kind::message);
        EXPECT_EQ(f.payload, payload);
        EXPECT_EQ(f.consumed, whole);
    }
    EXPECT_EQ(read(std::string("\0\x80", 2)).kind, Kind::ended);
    EXPECT_EQ(read(masked(0x88, "")).kind, Kind::close);
    EXPECT_EQ(read("\x81\x02hi").kind, Kind::unmasked);
    const auto big = read(std::string("\x81\xff\0\0\0\0\0\x10\0\x01mask", 14));
    EXPECT_EQ(big.kind, Kind::too_large);
    EXPECT_EQ(big.length, live::live_feed::max_browser_frame + 1);
    // At the bound the frame is read (once its bytes are there).
    const auto at_bound =
        read(masked(0x82, std::string(live::live_feed::max_browser_frame, 'b'), true));
    EXPECT_EQ(at_bound.kind, Kind::message);
}

}  // namespace

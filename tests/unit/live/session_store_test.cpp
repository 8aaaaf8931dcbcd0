/*
 * Tests the session store and its signed cookie values, driving SessionStore, create_signed_value
 * and decode_signed_value directly with no server. Signing runs with a fixed key or with the
 * process key from cookie_secret. Sessions are checked against explicit times or a ManualClock
 * installed with base::set_clock. The bound tests build stores with small limits, so eviction
 * order and counts can be read straight from the asserts.
 */
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "base/clock.h"
#include "live/session_store.h"

namespace {

using namespace live::sessions;
// A fixed 32-character key passed to each signing call, so the values do not depend on the process
// key.
const std::string key = "0123456789abcdef0123456789abcdef";

TEST(SignedCookie, ValueLayoutAndChecks) {
    SessionStore store;
    std::string id = store.create_session({{"user", "admin"}});
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    std::string v = create_signed_value(cookie_name, id, key);
    // The layout is pinned: 93 characters, a '|' separator at index 48 and a trailing '='.
    ASSERT_EQ(v.size(), 93u);
    EXPECT_EQ(v[48], '|');
    EXPECT_EQ(v.back(), '=');
    EXPECT_EQ(decode_signed_value(cookie_name, v, key), id);
    // Another cookie name, another key: no value.
    EXPECT_FALSE(decode_signed_value("other", v, key));
    // The signature is bound to both the cookie name and the key, so changing either one refuses
    // the value.
    EXPECT_FALSE(decode_signed_value(cookie_name, v, "another key"));
}

TEST(SignedCookie, TamperingRefused) {
    std::string v = create_signed_value(cookie_name, "3f2a0c1e-0000-4000-8000-000000000000", key);
    // Positions 0, 10, 50 and 91 cover both sides of the separator; one changed character anywhere
    // must fail.
    for (std::size_t pos : {std::size_t{0}, std::size_t{10}, std::size_t{50}, std::size_t{91}}) {
        std::string t = v;
        t[pos] = t[pos] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(decode_signed_value(cookie_name, t, key)) << pos;
    }
    // Each shape is refused: the separator removed, an extra field, a bare separator, non-ASCII
    // bytes before a separator, and an empty string.
    for (const std::string& t : {v.substr(0, 48) + v.substr(49), v + "|x", std::string("|"),
                                 std::string("\xc3\xa9|x"), std::string()})
        EXPECT_FALSE(decode_signed_value(cookie_name, t, key)) << t;
}

TEST(SignedCookie, ProcessKeyIsStable) {
    // Without COOKIE_SECRET the process makes one random key and keeps it.
    const std::string& a = cookie_secret();
    // cookie_secret hands back a reference to the same string each time, so its address does not
    // change between calls.
    EXPECT_EQ(&a, &cookie_secret());
    EXPECT_EQ(a.size(), 32u);
    // The two-argument calls sign and check with that process key.
    std::string v = create_signed_value(cookie_name, "x");
    EXPECT_EQ(decode_signed_value(cookie_name, v), "x");
}

TEST(SessionStore, Tokens) {
    auto clock = std::make_shared<base::ManualClock>();
    base::set_clock(clock);
    SessionStore store;
    auto t1 = store.create_token("alice", "Alice");
    ASSERT_TRUE(t1);
    auto t2 = store.create_token("alice", "Alice");
    ASSERT_TRUE(t2);
    // A second token for the same user replaces the first one, which was also a session and goes
    // with it.
    EXPECT_FALSE(store.get_token_info(*t1));  // the old token went with its session
    EXPECT_FALSE(store.get_session(*t1));
    EXPECT_EQ(store.get_token("alice"), t2);

    // update_token only flips the token's "active" flag; the token string itself stays the same.
    EXPECT_TRUE(store.update_token("alice", false));
    EXPECT_EQ(store.get_token("alice"), t2);
    EXPECT_EQ((*store.get_token_info(*t2))["active"], false);
    EXPECT_FALSE(store.update_token("nobody", true));

    std::string console = store.create_session({{"user", "alice"}, {"name", "alice"}, {"exp", 1}});
    EXPECT_TRUE(store.get_session(console));
    // A console session is not a token, so get_token_info gives nothing for it.
    EXPECT_FALSE(store.get_token_info(console));

    // After 91 days on the manual clock the token has expired, but the console session is still
    // there to delete.
    clock->advance(std::chrono::hours(24 * 91));
    EXPECT_FALSE(store.get_token("alice"));
    EXPECT_FALSE(store.get_token_info(*t2));
    EXPECT_FALSE(store.delete_token("alice"));
    EXPECT_FALSE(store.delete_session("not-there"));
    EXPECT_TRUE(store.delete_session(console));
    base::set_clock(nullptr);
}

TEST(SessionStore, SessionAlive) {
    SessionStore store;
    std::string open = store.create_session({{"user", "a"}});
    std::string timed = store.create_session({{"user", "a"}, {"exp", 1000}});
    EXPECT_TRUE(store.session_alive(open, 5000));
    // "exp" is inclusive: the session is alive at 1000 and dead at 1001; with no "exp" it is alive
    // at any time.
    EXPECT_TRUE(store.session_alive(timed, 1000));
    EXPECT_FALSE(store.session_alive(timed, 1001));
    store.delete_session(open);
    EXPECT_FALSE(store.session_alive(open, 0));
}

}  // namespace

namespace {

TEST(SessionStoreBounds, ExpiredPurgedOldestEvictedAtTheBound) {
    SessionStore store(3);
    const std::int64_t now = 1'000'000;
    std::string old1 = store.create_session({{"user", "a"}, {"exp", now - 10}});
    std::string live = store.create_session({{"user", "b"}, {"exp", now + 10}});
    std::string noexp = store.create_session({{"user", "c"}});
    // Only old1's "exp" lies before now, so one session is purged.
    EXPECT_EQ(store.purge_expired(now), 1u);
    EXPECT_FALSE(store.get_session(old1));
    EXPECT_TRUE(store.get_session(live));
    EXPECT_TRUE(store.get_session(noexp));
    // At the bound a login is never refused: the oldest session goes.
    std::string s4 = store.create_session({{"user", "d"}});
    // s4 brings the store back to 3, so s5 evicts the oldest one, which is live (created before
    // noexp).
    std::string s5 = store.create_session({{"user", "e"}});
    EXPECT_EQ(store.size(), 3u);
    EXPECT_FALSE(store.get_session(live));
    EXPECT_TRUE(store.get_session(noexp));
    EXPECT_TRUE(store.get_session(s4));
    EXPECT_TRUE(store.get_session(s5));
    for (int i = 0; i < 1000; ++i) store.create_session({{"user", "h"}});
    EXPECT_EQ(store.size(), 3u);
}

TEST(SessionStoreBounds, AFloodOfLoginsEvictsItsOwnSessionsAndNeverAToken) {
    // With these bounds the token count stays at 2 below, while the flood of sessions never pushes
    // the token out.
    SessionStore store(4, 2);
    auto token = store.create_token("ops", "ops");
    ASSERT_TRUE(token);
    std::string alice = store.create_session({{"user", "alice"}});
    std::string bob = store.create_session({{"user", "bob"}});
    std::vector<std::string> flood;
    for (int i = 0; i < 1000; ++i) flood.push_back(store.create_session({{"user", "mallory"}}));
    // The flood's first session took the last free place; every later one evicted the
    // flood's own oldest.
    EXPECT_TRUE(store.get_session(alice));
    EXPECT_TRUE(store.get_session(bob));
    // The flood keeps only its newest two sessions; size 5 counts alice, bob, flood[998],
    // flood[999] and the token.
    EXPECT_FALSE(store.get_session(flood[997]));
    EXPECT_TRUE(store.get_session(flood[998]));
    EXPECT_TRUE(store.get_session(flood[999]));
    EXPECT_EQ(store.get_token("ops"), token);
    EXPECT_TRUE(store.get_token_info(*token));
    EXPECT_EQ(store.size(), 5u);

    // A login with no other session evicts the oldest of all (alice), still not the token.
    std::string carol = store.create_session({{"user", "carol"}});
    EXPECT_FALSE(store.get_session(alice));
    EXPECT_TRUE(store.get_session(bob));
    EXPECT_TRUE(store.get_session(carol));
    EXPECT_TRUE(store.get_token_info(*token));

    // Tokens have a bound of their own: the oldest token goes, with its api_tokens entry.
    auto t2 = store.create_token("b", "b");
    auto t3 = store.create_token("c", "c");
    EXPECT_EQ(store.token_count(), 2u);
    EXPECT_FALSE(store.get_token_info(*token));
    EXPECT_FALSE(store.get_token("ops"));
    EXPECT_EQ(store.get_token("b"), t2);
    EXPECT_EQ(store.get_token("c"), t3);
    // A new token of the same user replaces the old one and evicts nobody else.
    auto t3b = store.create_token("c", "c");
    EXPECT_FALSE(store.get_token_info(*t3));
    EXPECT_TRUE(store.get_token_info(*t2));
    EXPECT_TRUE(store.get_token_info(*t3b));
    EXPECT_TRUE(store.get_session(bob));
}

TEST(SessionStoreBounds, PasswordChangeEndsTheUsersConsoleSessionsNotTheToken) {
    SessionStore store;
    std::string a1 = store.create_session({{"user", "admin"}});
    std::string a2 = store.create_session({{"user", "admin"}});
    std::string other = store.create_session({{"user", "other"}});
    auto token = store.create_token("admin", "admin");
    // The count returned is the number of that user's console sessions removed; the token survives
    // it.
    EXPECT_EQ(store.delete_user_sessions("admin"), 2u);
    EXPECT_FALSE(store.get_session(a1));
    EXPECT_FALSE(store.get_session(a2));
    EXPECT_TRUE(store.get_session(other));
    EXPECT_TRUE(store.get_token_info(*token));
}

}  // namespace

// The console's request path on a driven clock: a session's expiry, a REST token's expiry and
// the Keycloak login state's age, through ConsoleApp as the HTTP server calls it.
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/settings.h"
#include "console/auth.h"
#include "console/console_app.h"
#include "console/routes.h"
#include "console/services.h"
#include "live/session_store.h"

namespace {

using namespace console;
using namespace std::chrono_literals;

// Each test runs on a ManualClock installed as the process clock, so an expiry can be stepped
// across by exactly one second. TearDown hands nullptr to set_clock after every test.
class ConsoleOnClock : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<base::ManualClock>();
        // The clock is installed before Auth and ConsoleApp are built, and every request below
        // reads it, so advancing clock_ is the only thing that ages sessions, tokens and login
        // states.
        base::set_clock(clock_);
        settings_.web_authentication = "default";
        auth_ = std::make_unique<Auth>(settings_, store_);
        Services s;
        s.settings = &settings_;
        s.sessions = &store_;
        s.auth = auth_.get();
        // The handler set is built from the same settings, session store and Auth that the app
        // checks requests against. Sessions and tokens made directly on store_ are therefore the
        // ones the requests find.
        app_ = std::make_unique<ConsoleApp>("/nonexistent", route_table(), build_handler_set(s),
                                            *auth_);
    }
    void TearDown() override { base::set_clock(nullptr); }

    // The path doubles as the target, and a host header is appended after the caller's own
    // headers, so every request names the same host.
    Answer get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
        Request r;
        r.method = "GET";
        r.path = r.target = path;
        r.headers = std::move(headers);
        r.headers.emplace_back("host", "127.0.0.1:8080");
        return app_->handle(r);
    }
    std::string cookie(const std::string& sid) {
        // The session id is signed under the cookie name and wrapped in double quotes, the quoted
        // cookie form the request parser reads back.
        return std::string("lumora=\"") + live::sessions::create_signed_value("lumora", sid) + "\"";
    }

    // Members are destroyed in reverse order, so app_ and auth_ go before the store and settings
    // they were built from.
    base::globalvar::Settings settings_;
    live::sessions::SessionStore store_;
    std::shared_ptr<base::ManualClock> clock_;
    std::unique_ptr<Auth> auth_;
    std::unique_ptr<ConsoleApp> app_;
};

TEST_F(ConsoleOnClock, SessionExpiresAtItsExpNextUseDeletesIt) {
    const std::int64_t now = base::epoch_s();
    // exp is an epoch second 60 s ahead. The session still answers 200 at now + 60 and is refused
    // at now + 61, so it stays valid up to and including its exp.
    const std::string sid =
        store_.create_session({{"user", "admin"}, {"name", "admin"}, {"exp", now + 60}});
    EXPECT_EQ(get("/getUser", {{"cookie", cookie(sid)}}).status, 200);
    clock_->advance(60s);
    EXPECT_EQ(get("/getUser", {{"cookie", cookie(sid)}}).status, 200);  // not yet past it
    clock_->advance(1s);
    // The first use past exp redirects to /login, and the session is removed from the store on
    // that use rather than waiting for a sweep.
    Answer a = get("/getUser", {{"cookie", cookie(sid)}});
    EXPECT_EQ(a.status, 302);
    ASSERT_FALSE(a.headers.empty());
    EXPECT_EQ(a.headers.front(), (std::pair<std::string, std::string>{"Location", "/login"}));
    EXPECT_FALSE(store_.get_session(sid));
}

TEST_F(ConsoleOnClock, RestTokenExpiresAfterNinetyDays) {
    const auto token = store_.create_token("admin", "admin");
    ASSERT_TRUE(token);
    // The token travels as a bearer authorization header on a REST path, so no cookie or session
    // is involved in this test.
    const std::vector<std::pair<std::string, std::string>> bearer{
        {"authorization", "Bearer " + *token}};
    // Past the user check the handler runs; with no console queries in this fixture it
    // answers its REST failure.
    const std::string handler_ran = R"({"status":"error","message":"Failed"})";
    EXPECT_EQ(get("/lumora/api/v1/clients", bearer).body, handler_ran);
    // Ninety days is 24 * 90 = 2160 hours, or 7,776,000 seconds. The token still passes at exactly
    // that age and fails one second later with the REST 401 body, and the token is dropped from
    // the store.
    clock_->advance(std::chrono::hours(24 * 90));
    EXPECT_EQ(get("/lumora/api/v1/clients", bearer).body, handler_ran);
    clock_->advance(1s);
    Answer a = get("/lumora/api/v1/clients", bearer);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, R"({"status": "error", "message": "Unauthorized User"})");
    EXPECT_FALSE(store_.get_token_info(*token));
}

TEST_F(ConsoleOnClock, LoginStateLastsTenMinutesAndMatchesOnlyItself) {
    auto [state, set_cookie] = auth_->new_login_state();
    EXPECT_EQ(state.size(), 32u);
    // Only the name=value pair before the first ';' of the Set-Cookie text is sent back; its
    // attributes are dropped.
    const std::string pair = set_cookie.substr(0, set_cookie.find(';'));
    Request r;
    r.headers = {{"cookie", pair}};
    EXPECT_TRUE(auth_->state_matches(r, state));
    std::string other = state;
    // The first character is swapped for a different one whatever it was ('a' becomes 'b',
    // anything else becomes 'a'), so `other` always differs from `state` in exactly one place.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(auth_->state_matches(r, other));
    EXPECT_FALSE(auth_->state_matches(r, ""));
    // At 600 s the state still matches and at 601 s it does not, so the ten-minute limit is
    // inclusive.
    clock_->advance(600s);
    EXPECT_TRUE(auth_->state_matches(r, state));
    clock_->advance(1s);
    EXPECT_FALSE(auth_->state_matches(r, state));
}

TEST(SameOrigin, OriginElseRefererMustNameTheOwnHost) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool ok;
    } cases[] = {
        {{{"host", "c:8080"}, {"origin", "http://c:8080"}}, true},
        {{{"host", "c:8080"}, {"origin", "https://c:8080"}}, true},
        {{{"host", "c:8080"}, {"origin", "http://c:8081"}}, false},
        {{{"host", "c:8080"}, {"origin", "http://c:8080.evil"}}, false},
        {{{"host", "c:8080"}, {"origin", "null"}, {"referer", "http://c:8080/"}}, false},
        {{{"host", "c:8080"}, {"referer", "http://c:8080/x"}}, true},
        {{{"host", "c:8080"}, {"referer", "http://c:8080"}}, true},
        {{{"host", "c:8080"}, {"referer", "http://c:80800/"}}, false},
        {{{"host", "c:8080"}}, false},
        {{{"origin", "http://c:8080"}}, false},
    };
    for (const auto& c : cases) {
        Request r;
        r.headers = c.headers;
        // The message prints the second header's value, which is the origin or referer under test
        // in every case that has one.
        EXPECT_EQ(same_origin(r), c.ok) << (c.headers.size() > 1 ? c.headers[1].second : "");
    }
}

}  // namespace

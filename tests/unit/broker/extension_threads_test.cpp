// The data-integration and custom-authentication steps with stand-in extensions.
#include <gtest/gtest.h>

#include <stdexcept>

#include "broker/extension_threads.h"
#include "fake_engine.h"

using namespace broker;
using namespace events;

// The received hook throws on "boom" only after recording it, so all three entries show that the
// throw neither loses that record nor stops the sent record after it. Only the "boom" entry's
// prefix is checked because its timestamp is left at its default.
TEST(DataIntegration, RecordsReachTheirHookWithDatetimeAndAFailureStopsNothing) {
    std::vector<std::string> seen;
    HookSinks sinks;
    // The push comes before the throw, so a record whose hook fails still leaves an entry in seen.
    sinks.received = [&](const exthost::ReceivedRecord& r) {
        seen.push_back("recv " + r.message + " " + r.datetime);
        if (r.message == "boom") throw std::runtime_error("hook failed");
        return true;
    };
    sinks.sent = [&](const exthost::SentRecord& r) {
        seen.push_back("sent " + r.message + " " + std::to_string(r.sent_packetid));
        return true;
    };
    exthost::ReceivedRecord a;
    a.message = "one";
    a.timestamp = 0;  // the epoch start, in local time
    exthost::ReceivedRecord boom;
    boom.message = "boom";
    exthost::SentRecord s;
    s.message = "two";
    s.sent_packetid = 4;
    // Each record is wrapped in a HookRecord and handed to process_hook_record in order, so the
    // entries in seen follow this order.
    for (HookRecord r : {HookRecord(a), HookRecord(boom), HookRecord(s)})
        process_hook_record(r, sinks);
    ASSERT_EQ(seen.size(), 3u);
    // The expected text is built with the same hook_datetime call, so the test holds in any local
    // time zone.
    EXPECT_EQ(seen[0], "recv one " + exthost::hook_datetime(0));
    EXPECT_EQ(seen[1].rfind("recv boom", 0), 0u);
    EXPECT_EQ(seen[2], "sent two 4");
}

namespace {

// Sets every field, including the will, so each test can see which fields a verdict keeps and
// which it drops. Type is 5 for the v5 tag and 4 for the other tags.
AuthRequest request(AuthRequest::Tag tag, const std::string& clientid) {
    AuthRequest r;
    r.tag = tag;
    r.username = "user";
    r.password = "pw";
    r.clientid = clientid;
    r.willtopic_name = std::string("w");  // a literal here trips a GCC 12 -Wrestrict false alarm
    r.willmessage = "gone";
    r.willtopic_qos = 2;
    r.willretain = 1;
    r.Type = tag == AuthRequest::Tag::v5 ? 5 : 4;
    r.clientfd = 42;
    r.fd_iset = 3;
    r.ipaddr = "127.0.0.1";
    return r;
}

}  // namespace

// Five requests cover accepted, refused without a will, refused on v5, failed and throwing. Each
// must still produce exactly one verdict, in request order.
TEST(CustomAuthentication, EachDecisionSendsItsVerdictAndAFailedOneIsRefused) {
    fake_engine::reset();
    std::vector<exthost::AuthRequest> asked;
    // The request is stored before the verdict is chosen, so even the call that throws is counted
    // in asked.
    AuthDecider decide = [&](const exthost::AuthRequest& r) {
        asked.push_back(r);
        if (r.clientid == "good") return exthost::AuthVerdict::accepted;
        if (r.clientid == "broken") return exthost::AuthVerdict::failed;
        if (r.clientid == "throws") throw std::runtime_error("no custom_authenticate");
        return exthost::AuthVerdict::refused;
    };
    process_auth_request(request(AuthRequest::Tag::withwill, "good"), decide, fake_engine::api());
    process_auth_request(request(AuthRequest::Tag::withoutwill, "bad"), decide, fake_engine::api());
    process_auth_request(request(AuthRequest::Tag::v5, "bad"), decide, fake_engine::api());
    process_auth_request(request(AuthRequest::Tag::v5, "broken"), decide, fake_engine::api());
    process_auth_request(request(AuthRequest::Tag::v5, "throws"), decide, fake_engine::api());

    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0].username, "user");
    EXPECT_EQ(asked[0].password, "pw");
    // The request's ipaddr field reaches the decider as ipaddress.
    EXPECT_EQ(asked[0].ipaddress, "127.0.0.1");
    const auto& v = fake_engine::record().verdicts;
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0].clientid, "good");
    EXPECT_EQ(v[0].auth_failed, 0);
    // An accepted request gets auth_failed 0 and status 1, and its will fields, descriptor and
    // fd_iset are passed through.
    EXPECT_EQ(v[0].status, 1);
    EXPECT_EQ(v[0].willtopic, "w");
    EXPECT_EQ(v[0].willmessage, "gone");
    EXPECT_EQ(v[0].willqos, 2);
    EXPECT_EQ(v[0].clientfd, 42);
    EXPECT_EQ(v[0].fd_iset, 3);
    EXPECT_EQ(v[1].auth_failed, 1);
    // A refusal without a will is expected with status 2 and an empty will topic, although the
    // helper set one.
    EXPECT_EQ(v[1].status, 2);
    EXPECT_EQ(v[1].willtopic, "");
    EXPECT_EQ(v[2].auth_failed, 1);
    // A refusal on v5 is expected with status 0 and keeps Type 5.
    EXPECT_EQ(v[2].status, 0);
    EXPECT_EQ(v[2].Type, 5);
    // A decision that failed (no result, or an exception) refuses at once.
    for (std::size_t i : {3u, 4u}) {
        EXPECT_EQ(v[i].auth_failed, 1);
        EXPECT_EQ(v[i].status, 0);
    }
    EXPECT_EQ(v[3].clientid, "broken");
    EXPECT_EQ(v[4].clientid, "throws");
}

// A request whose connection is no longer held must reach neither the decider nor the engine,
// while a later request is handled as usual.
TEST(CustomAuthentication, AClientThatWentAwayIsNotDecided) {
    fake_engine::reset();
    // The fake engine reports descriptor 7 as not held and every other descriptor as held.
    fake_engine::record().gone = {7};
    std::vector<std::string> asked;
    AuthDecider decide = [&](const exthost::AuthRequest& r) {
        asked.push_back(r.clientid);
        return exthost::AuthVerdict::accepted;
    };
    AuthRequest left = request(AuthRequest::Tag::v5, "left");
    // Only this request uses descriptor 7; "stays" keeps the helper's 42.
    left.clientfd = 7;
    process_auth_request(left, decide, fake_engine::api());
    process_auth_request(request(AuthRequest::Tag::v5, "stays"), decide, fake_engine::api());
    EXPECT_EQ(asked, std::vector<std::string>{"stays"});
    ASSERT_EQ(fake_engine::record().verdicts.size(), 1u);
    EXPECT_EQ(fake_engine::record().verdicts[0].clientid, "stays");
}

// With a default-constructed EngineApi, the request must still complete without throwing.
TEST(CustomAuthentication, NoEngineMeansNoVerdictAndNoCrash) {
    EngineApi none;
    AuthDecider accept = [](const exthost::AuthRequest&) { return exthost::AuthVerdict::accepted; };
    EXPECT_NO_THROW(process_auth_request(request(AuthRequest::Tag::v5, "c"), accept, none));
}

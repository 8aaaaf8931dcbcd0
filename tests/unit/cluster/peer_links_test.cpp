// The link table of the cluster: pairs made for new peers, kept only whole, dropped and tried
// again when a link could not connect, stopped when the peer has gone; forwards only over
// complete pairs, one failing peer not stopping the next; the properties a forward carries;
// the peer addresses and the client ids that count as a peer's link.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/settings.h"
#include "bridge/handoffs.h"
#include "cluster_monitor/forward_envelope.h"
#include "cluster_monitor/peer_links.h"

namespace cluster_monitor {
namespace {

// What the test sees of a link: kept by the test, so it can still be read after the table
// stopped and destroyed the link.
struct FakeLinkState {
    int version;
    std::string peer;
    bool fail_start = false, failed_ = false, connected = false, stopped = false,
         fail_publish = false;
    std::vector<std::tuple<std::string, std::string, bool, std::optional<LinkProperties>>> sent;
    std::vector<std::pair<int, std::uint64_t>> qos_sequence;  // of each entry of `sent`
};

struct FakeLink : Link {
    std::shared_ptr<FakeLinkState> s = std::make_shared<FakeLinkState>();

    void start() override {
        if (s->fail_start) throw std::runtime_error("refused");
    }
    bool failed() const override { return s->failed_; }
    bool has_connected() const override { return s->connected; }
    void publish(const std::string& topic, const std::string& payload, bool retain,
                 const LinkProperties* p, int qos, std::uint64_t sequence) override {
        if (s->fail_publish) throw std::runtime_error("not connected");
        s->sent.emplace_back(topic, payload, retain, p ? std::optional(*p) : std::nullopt);
        s->qos_sequence.emplace_back(qos, sequence);
    }
    void stop() override { s->stopped = true; }
};

class PeerLinksTest : public ::testing::Test {
protected:
    // Every link made, by (version, peer), latest last.
    std::map<std::pair<int, std::string>, std::vector<std::shared_ptr<FakeLinkState>>> made;
    std::set<std::pair<int, std::string>> refuse;
    PeerLinks links{[this](int v, const std::string& peer) {
        auto l = std::make_unique<FakeLink>();
        l->s->version = v;
        l->s->peer = peer;
        l->s->fail_start = refuse.count({v, peer}) > 0;
        made[{v, peer}].push_back(l->s);
        return l;
    }};
    FakeLinkState& last(int v, const std::string& peer) { return *made.at({v, peer}).back(); }
    void connect_all() {
        for (auto& [key, list] : made) list.back()->connected = true;
    }
};

TEST_F(PeerLinksTest, PairsFollowThePeerSetAndOnlyCompletePairsForward) {
    refuse.insert({5, "10.0.0.3"});
    links.update_cluster({"10.0.0.2", "10.0.0.3"});
    EXPECT_EQ(links.peers(), (std::set<std::string>{"10.0.0.2"}));
    EXPECT_TRUE(last(4, "10.0.0.3").stopped);  // its MQTT 5 link failed: no pair at all

    // Not yet connected: nothing is forwarded.
    links.publish_to_cluster_v4("t", "m", 0);
    EXPECT_TRUE(last(4, "10.0.0.2").sent.empty());
    connect_all();
    EXPECT_EQ(links.complete_peers(), (std::set<std::string>{"10.0.0.2"}));

    // The next pass tries 10.0.0.3 again and keeps the existing pair as it is.
    refuse.clear();
    FakeLinkState* first = &last(4, "10.0.0.2");
    links.update_cluster({"10.0.0.2", "10.0.0.3"});
    EXPECT_EQ(&last(4, "10.0.0.2"), first);
    EXPECT_EQ(links.peers(), (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
    connect_all();

    // One failing peer does not stop the forward to the next.
    last(4, "10.0.0.2").fail_publish = true;
    links.publish_to_cluster_v4("t/x", "payload", 1);
    ASSERT_EQ(last(4, "10.0.0.3").sent.size(), 1u);
    EXPECT_EQ(std::get<2>(last(4, "10.0.0.3").sent[0]), true);
    EXPECT_TRUE(last(5, "10.0.0.3").sent.empty());

    // A link whose first connect failed later: its pair is dropped whole and made afresh.
    last(5, "10.0.0.3").failed_ = true;
    FakeLinkState* old4 = &last(4, "10.0.0.3");
    links.update_cluster({"10.0.0.2", "10.0.0.3"});
    EXPECT_TRUE(old4->stopped);
    EXPECT_NE(&last(4, "10.0.0.3"), old4);

    // A peer that has gone: both links stopped and removed.
    links.update_cluster({"10.0.0.3"});
    EXPECT_TRUE(made.at({4, "10.0.0.2"}).back()->stopped);
    EXPECT_TRUE(made.at({5, "10.0.0.2"}).back()->stopped);
    EXPECT_EQ(links.peers(), (std::set<std::string>{"10.0.0.3"}));
}

TEST_F(PeerLinksTest, MqttFiveForwardCarriesThePropertiesRebuilt) {
    links.update_cluster({"10.0.0.2"});
    connect_all();
    links.publish_to_cluster_v5(
        "t", "m", 0,
        std::string(R"({"payload_format_indicator":1,"message_expiry_interval":0,)"
                    R"("content_type":"text","correlation_data":"abc",)"
                    R"("user_property":{"a":"b","z":"y"}})"));
    links.publish_to_cluster_v5("t", "m", 0, std::string("None"));
    links.publish_to_cluster_v5("t", "m", 0, std::string("{not json"));
    auto& sent = last(5, "10.0.0.2").sent;
    ASSERT_EQ(sent.size(), 3u);
    LinkProperties want;
    want.payload_format_indicator = 1;
    want.content_type = "text";
    want.correlation_data = "abc";
    want.user_properties = {{"a", "b"}, {"z", "y"}};
    EXPECT_EQ(std::get<3>(sent[0]), want);
    EXPECT_EQ(std::get<3>(sent[1]), std::nullopt);
    EXPECT_EQ(std::get<3>(sent[2]), std::nullopt);  // unreadable: sent without properties
}

TEST(PeerEndpoint, AddressWithOrWithoutPort) {
    struct Case {
        std::string address;
        std::string host;
        int port;
    };
    for (const Case& c : std::vector<Case>{{"10.0.0.2", "10.0.0.2", 1883},
                                           {"127.0.0.1:1884", "127.0.0.1", 1884},
                                           {"node-b.local", "node-b.local", 1883},
                                           {"[::1]:1890", "[::1]", 1890},
                                           {"[::1]", "[::1]", 1883},
                                           {"fe80::1", "fe80::1", 1883}}) {
        const PeerEndpoint e = peer_endpoint(c.address, 1883);
        EXPECT_EQ(e.host, c.host) << c.address;
        EXPECT_EQ(e.port, c.port) << c.address;
    }
    for (const char* bad : {"", ":1884", "h:", "h:0", "h:65536", "h:12x", "[::1"})
        EXPECT_THROW(peer_endpoint(bad, 1883), std::invalid_argument) << bad;
}

// Messages of every QoS go enveloped to the peers that said hello, with one sequence number
// per message (the same for every peer) and their QoS inside, and plain at their QoS to the
// others.
TEST_F(PeerLinksTest, MessagesGoEnvelopedToPeersThatSaidHelloAndPlainToOthers) {
    links.update_cluster({"10.0.0.2", "10.0.0.3", "10.0.0.4"});
    connect_all();
    links.peer_takes_envelopes("10.0.0.2", "vavodedo4_10.0.0.2_10.0.0.1");
    links.peer_takes_envelopes("10.0.0.4", "vavodedo5_10.0.0.4_10.0.0.1");
    LinkProperties props;
    props.content_type = "text/plain";
    props.user_properties = {{"k", "v"}};
    links.publish_to_cluster_v5("a/b", "one", 1,
                                std::string(R"({"content_type":"text/plain",)"
                                            R"("user_property":{"k":"v"}})"),
                                2);
    links.publish_to_cluster_v4("a/c", "two", 0, 1);
    links.publish_to_cluster_v4("a/d", "three", 0, 0);

    std::vector<std::uint64_t> sequences;
    for (const char* peer : {"10.0.0.2", "10.0.0.4"}) {
        const FakeLinkState& v5 = last(5, peer);
        ASSERT_EQ(v5.sent.size(), 1u) << peer;
        EXPECT_EQ(std::get<0>(v5.sent[0]), forward_topic);
        EXPECT_EQ(v5.qos_sequence[0].first, 1);
        const Envelope e = decode_envelope(std::get<1>(v5.sent[0]));
        EXPECT_EQ(e.sequence, v5.qos_sequence[0].second);
        EXPECT_EQ(e.topic, "a/b");
        EXPECT_EQ(e.payload, "one");
        EXPECT_EQ(e.qos, 2);
        EXPECT_TRUE(e.retain);
        EXPECT_EQ(e.properties, props);
        sequences.push_back(e.sequence);
        const FakeLinkState& v4 = last(4, peer);
        ASSERT_EQ(v4.sent.size(), 2u) << peer;
        EXPECT_EQ(decode_envelope(std::get<1>(v4.sent[0])).topic, "a/c");
        sequences.push_back(v4.qos_sequence[0].second);
        EXPECT_EQ(std::get<0>(v4.sent[1]), forward_topic);
        const Envelope q0 = decode_envelope(std::get<1>(v4.sent[1]));
        EXPECT_EQ(q0.topic, "a/d");
        EXPECT_EQ(q0.payload, "three");
        EXPECT_EQ(q0.qos, 0);
        EXPECT_EQ(q0.sequence, v4.qos_sequence[1].second);
        sequences.push_back(q0.sequence);
    }
    EXPECT_EQ(sequences[0], sequences[3]);
    EXPECT_EQ(sequences[1], sequences[4]);
    EXPECT_EQ(sequences[2], sequences[5]);
    EXPECT_EQ(std::set<std::uint64_t>(sequences.begin(), sequences.end()).size(), 3u);

    const FakeLinkState& plain = last(4, "10.0.0.3");
    ASSERT_EQ(plain.sent.size(), 2u);
    EXPECT_EQ(std::get<0>(plain.sent[0]), "a/c");
    EXPECT_EQ(std::get<1>(plain.sent[0]), "two");
    EXPECT_EQ(plain.qos_sequence[0], (std::pair<int, std::uint64_t>{1, 0}));
    EXPECT_EQ(std::get<0>(last(5, "10.0.0.3").sent.at(0)), "a/b");
    EXPECT_EQ(last(5, "10.0.0.3").qos_sequence[0].first, 2);
    const FakeLinkState& plain_v4 = last(4, "10.0.0.3");
    EXPECT_EQ(std::get<0>(plain_v4.sent[1]), "a/d");
    EXPECT_EQ(plain_v4.qos_sequence[1], (std::pair<int, std::uint64_t>{0, 0}));

    // The notices go plain to every peer, to be acted on there.
    links.publish_to_cluster_v4("vavodedo/connect", "{}", 0, 0);
    for (const char* peer : {"10.0.0.2", "10.0.0.3"}) {
        const FakeLinkState& v4 = last(4, peer);
        EXPECT_EQ(std::get<0>(v4.sent.back()), "vavodedo/connect") << peer;
        EXPECT_EQ(std::get<1>(v4.sent.back()), "{}") << peer;
        EXPECT_EQ(v4.qos_sequence.back(), (std::pair<int, std::uint64_t>{0, 0})) << peer;
    }
}

// A batch gives back its envelopes in order, whatever their bytes (an empty one, one with
// every byte value), and a batch cut anywhere inside an entry is refused whole.
TEST(ForwardEnvelope, BatchesKeepTheirEnvelopesInOrder) {
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
    const std::vector<Envelope> envelopes = {
        {7, 1, 0, false, "a", {}, ""},
        {7, 2, 1, true, "b/c", {}, all_bytes},
        {7, 3, 2, false, "d", {}, std::string(20000, 'x')},
    };
    std::string batch = start_batch();
    EXPECT_TRUE(is_batch(batch));
    EXPECT_TRUE(batch_entries(batch).empty());
    std::vector<std::size_t> ends;
    for (const Envelope& e : envelopes) {
        add_to_batch(batch, encode_envelope(e));
        ends.push_back(batch.size());
    }
    const auto entries = batch_entries(batch);
    ASSERT_EQ(entries.size(), envelopes.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(decode_envelope(entries[i]), envelopes[i]);
    EXPECT_FALSE(is_batch(encode_envelope(envelopes[0])));
    EXPECT_FALSE(is_batch(""));
    for (std::size_t cut = 2; cut < batch.size(); cut += 97) {
        if (std::find(ends.begin(), ends.end(), cut) != ends.end()) continue;
        EXPECT_THROW(batch_entries(std::string_view(batch).substr(0, cut)), std::invalid_argument)
            << cut;
    }
    EXPECT_THROW(batch_entries(encode_envelope(envelopes[0])), std::invalid_argument);
}

// The form is learnt per connection of the peer's links: a peer takes envelopes while one of
// its link connections that said hello is open. A peer rolled back to a version without the
// form comes back without a hello and gets the plain form; hello on a new connection brings
// the envelopes back. Links of other peers and unknown ones change nothing.
TEST_F(PeerLinksTest, TheFormIsLearntPerLinkConnection) {
    links.update_cluster({"10.0.0.2", "10.0.0.3"});
    connect_all();
    const std::string v4 = "vavodedo4_10.0.0.2_10.0.0.1", v5 = "vavodedo5_10.0.0.2_10.0.0.1";
    links.peer_takes_envelopes("10.0.0.2", v4);
    links.peer_takes_envelopes("10.0.0.2", v5);
    links.peer_takes_envelopes("10.0.0.3", "vavodedo4_10.0.0.3_10.0.0.1");
    // The forwards' topics on 10.0.0.2's MQTT 3.1.1 link, one QoS 1 message per step.
    const std::vector<std::pair<std::function<void()>, const char*>> steps{
        {[] {}, forward_topic},
        {[&] { links.peer_link_closed(v4); }, forward_topic},  // its MQTT 5 link is still open
        {[&] { links.peer_link_closed("vavodedo4_10.0.0.9_10.0.0.1"); }, forward_topic},
        {[&] { links.peer_link_closed(v5); }, "a/b"},  // rolled back: no hello any more
        {[&] { links.peer_link_closed(v5); }, "a/b"},
        {[&] { links.peer_takes_envelopes("10.0.0.2", v5); }, forward_topic},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].first();
        links.publish_to_cluster_v4("a/b", "m", 0, 1);
        const FakeLinkState& link = last(4, "10.0.0.2");
        ASSERT_EQ(link.sent.size(), i + 1);
        EXPECT_EQ(std::get<0>(link.sent[i]), steps[i].second) << "step " << i;
        EXPECT_EQ(std::get<0>(last(4, "10.0.0.3").sent.at(i)), forward_topic) << "step " << i;
    }
}

TEST(ForwardEnvelope, RoundTripsAndRefusesWhatIsNotOne) {
    Envelope e{0x0102030405060708ull, 77, 1, true, "t/\xc3\xa9", {}, std::string("\0bin\xff", 5)};
    e.properties.payload_format_indicator = 1;
    e.properties.message_expiry_interval = 3600;
    e.properties.response_topic = "r/t";
    e.properties.correlation_data = std::string("\x01\0", 2);
    e.properties.user_properties = {{"a", "1"}, {"a", "2"}};
    const std::string bytes = encode_envelope(e);
    EXPECT_EQ(decode_envelope(bytes), e);
    EXPECT_EQ(raw_user_properties(e.properties), std::string("\x26\0\x01"
                                                             "a\0\x01"
                                                             "1"
                                                             "\x26\0\x01"
                                                             "a\0\x01"
                                                             "2",
                                                             14));
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(18), std::size_t(25)})
        EXPECT_THROW(decode_envelope(bytes.substr(0, cut)), std::invalid_argument) << cut;
    std::string other = bytes;
    other[0] = 2;
    EXPECT_THROW(decode_envelope(other), std::invalid_argument);
    other = bytes;
    other[17] = 3;  // QoS 3
    EXPECT_THROW(decode_envelope(other), std::invalid_argument);
}

// A repeat of a (run, sequence) is dropped, also out of order and after a gap; runs are apart;
// a sequence older than the window counts as seen; a mark taken back is offered again.
TEST(SeenEnvelopes, EachMessageOncePerRun) {
    SeenEnvelopes seen(128, 2);
    for (std::uint64_t s : {1, 2, 3, 5}) EXPECT_TRUE(seen.first_time(9, s)) << s;
    EXPECT_FALSE(seen.first_time(9, 2));
    EXPECT_TRUE(seen.first_time(9, 4));
    EXPECT_FALSE(seen.first_time(9, 4));
    EXPECT_TRUE(seen.first_time(8, 2)) << "another run";
    EXPECT_TRUE(seen.first_time(9, 300));
    EXPECT_FALSE(seen.first_time(9, 5)) << "older than the window";
    EXPECT_TRUE(seen.first_time(9, 250)) << "in the window, after the gap";
    seen.forget(9, 250);
    EXPECT_TRUE(seen.first_time(9, 250));
    EXPECT_TRUE(seen.first_time(7, 1));  // a third run: the least recently seen (8) goes
    EXPECT_FALSE(seen.first_time(9, 300));
    EXPECT_TRUE(seen.first_time(8, 2)) << "forgotten";
    EXPECT_FALSE(seen.first_time(8, 2));
}

TEST(LinkIdentity, OnlyTheFullLinkFormWithTheAccountCountsAsAPeer) {
    base::globalvar::change_settings([](base::globalvar::Settings& s) {
        s.clustering_enabled = true;
        s.broker_node_ip = "10.0.0.1";
        s.ibc_username = "lumora_ibc";
    });
    EXPECT_EQ(link_client_id(4, "10.0.0.2", "10.0.0.1"), "vavodedo4_10.0.0.2_10.0.0.1");
    EXPECT_TRUE(bridge::is_ibc_link("lumora_ibc", "vavodedo4_10.0.0.2_10.0.0.1"));
    EXPECT_TRUE(bridge::is_ibc_link("lumora_ibc", "vavodedo5_10.0.0.2_10.0.0.1"));
    for (const char* id :
         {"vavodedo", "vavodedo4_", "vavodedo4__10.0.0.1", "vavodedo6_x_10.0.0.1",
          "vavodedo4_10.0.0.1_10.0.0.2", "vavodedo_evil", "x_vavodedo4_a_10.0.0.1"})
        EXPECT_FALSE(bridge::is_ibc_link("lumora_ibc", id)) << id;
    EXPECT_FALSE(bridge::is_ibc_link("someone", "vavodedo4_10.0.0.2_10.0.0.1"));
    EXPECT_TRUE(bridge::is_control_topic("vavodedo/credential"));
    EXPECT_FALSE(bridge::is_control_topic("x/vavodedo/acl"));
    EXPECT_FALSE(bridge::is_control_topic("vavodedo2/acl"));
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.clustering_enabled = false; });
    EXPECT_FALSE(bridge::is_ibc_link("lumora_ibc", "vavodedo4_10.0.0.2_10.0.0.1"));
    base::globalvar::reset_defaults();
}

}  // namespace
}  // namespace cluster_monitor

// The link table of the cluster: pairs made for new peers, kept only whole, dropped and tried
// again when a link could not connect, stopped when the peer has gone; forwards only over
// complete pairs, one failing peer not stopping the next; the properties a forward carries;
// the peer addresses and the client ids that count as a peer's link.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "base/settings.h"
#include "bridge/handoffs.h"
#include "cluster/peer_links.h"

namespace cluster {
namespace {

struct FakeLink : Link {
    int version;
    std::string peer;
    bool fail_start = false, failed_ = false, connected = false, stopped = false,
         fail_publish = false;
    std::vector<std::tuple<std::string, std::string, bool, std::optional<LinkProperties>>> sent;

    void start() override {
        if (fail_start) throw std::runtime_error("refused");
    }
    bool failed() const override { return failed_; }
    bool has_connected() const override { return connected; }
    void publish(const std::string& topic, const std::string& payload, bool retain,
                 const LinkProperties* p) override {
        if (fail_publish) throw std::runtime_error("not connected");
        sent.emplace_back(topic, payload, retain, p ? std::optional(*p) : std::nullopt);
    }
    void stop() override { stopped = true; }
};

class PeerLinksTest : public ::testing::Test {
protected:
    // Every link made, by (version, peer), latest last.
    std::map<std::pair<int, std::string>, std::vector<FakeLink*>> made;
    std::set<std::pair<int, std::string>> refuse;
    PeerLinks links{[this](int v, const std::string& peer) {
        auto l = std::make_unique<FakeLink>();
        l->version = v;
        l->peer = peer;
        l->fail_start = refuse.count({v, peer}) > 0;
        made[{v, peer}].push_back(l.get());
        return l;
    }};
    FakeLink& last(int v, const std::string& peer) { return *made.at({v, peer}).back(); }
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
    FakeLink* first = &last(4, "10.0.0.2");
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
    FakeLink* old4 = &last(4, "10.0.0.3");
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

TEST(LinkIdentity, OnlyTheFullLinkFormWithTheAccountCountsAsAPeer) {
    globalvar::change_settings([](globalvar::Settings& s) {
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
    globalvar::change_settings([](globalvar::Settings& s) { s.clustering_enabled = false; });
    EXPECT_FALSE(bridge::is_ibc_link("lumora_ibc", "vavodedo4_10.0.0.2_10.0.0.1"));
    globalvar::reset_defaults();
}

}  // namespace
}  // namespace cluster

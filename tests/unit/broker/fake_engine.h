#pragma once
// A stand-in engine for the broker object's unit tests: an EngineApi whose entry points
// record their arguments and answer with configurable results.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "broker/engine_loader.h"

namespace fake_engine {

struct PublishCall {
    std::string username, clientid, topic, payload;
    int qos = 0, retain = 0, packetid = 0, dup = 0;
    std::uint32_t subscription_identifier = 0;
    int payload_format_indicator = 0, topic_alias = 0;
    std::uint32_t message_expiry_interval = 0;
    std::string user_property, correlation_data, content_type, response_topic;
    double time_stamp = 0;
};
struct AclCall {
    int update = 0, isClientid = 0;
    std::string acl_type;
    int publish_access = 0;
    std::string publish_topics;
    int subscribe_access = 0;
    std::string subscribe_topics;
};
struct CredentialCall {
    std::string username, password, pattern;
    int addordel = 0;
};
struct LimitCall {
    std::string customer;
    int data_interval = 0;
    std::int64_t data_limit = 0;
    int is_delete = 0;
};
struct AckCall {
    std::string clientid;
    int packetid = 0, acktype = 0;
};
struct DisconnectCall {
    std::string clientid;
    int reason_code = 0;
};
struct StartCall {
    int portno = 0, wsport = 0, authentication_type = 0;
    std::string custom_path, clientid_prefix, certificate, key, certauth;
    int systopic = 0, systimer = 0, log_level = 0;
    int topic_acl_enabled = 0, sparkplug_aware = 0, publish_interval = 0;
    std::int64_t publish_limit = 0;
    int data_interval = 0;
    std::int64_t data_limit = 0;
    int is_password_hashed = 0;
};
struct VerdictCall {
    std::string username, clientid, willtopic, willmessage;
    int willqos = 0, willretain = 0, Type = 0, auth_failed = 0, status = 0;
    std::int64_t clientfd = 0, fd_iset = 0;
};

struct Record {
    // console_publishes: the console's own sends (console_publish), apart from the others.
    std::vector<PublishCall> private_publishes, distributed_publishes, console_publishes;
    std::vector<AclCall> acls;
    std::vector<CredentialCall> credentials;
    std::vector<LimitCall> limits;
    std::vector<AckCall> acks;
    std::vector<DisconnectCall> disconnects;
    std::vector<StartCall> starts;
    std::vector<VerdictCall> verdicts;
    // set_persistence_enabled: each value with the number of starts made before it.
    std::vector<std::pair<int, size_t>> persistence;
    int resets = 0;
    // Answers.
    int publish_result = 1, ack_result = 1, disconnect_result = 1, acl_result = 1;
    int start_status = 2;
    // connect_is_held answers 0 for these connection ids, 1 for every other.
    std::vector<std::int64_t> gone;
    std::string broker_id = "broker-1";
};

// The record of every call since the last reset().
Record& record();
void reset();
// The table of recording entry points.
const broker::EngineApi& api();

}  // namespace fake_engine

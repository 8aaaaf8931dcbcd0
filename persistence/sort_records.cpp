#include "persistence/sort_records.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "persistence/exchange_codes.h"

namespace persistence {
namespace {

// The session expiry interval an MQTT 5 connect or disconnect record carries in its properties
// text; 0 when it has none (the session ends with its connection).
std::int64_t session_expiry_of(const std::string& properties) {
    const auto p = base::parse_json<nlohmann::json>(properties, false);
    if (!p.is_object()) return 0;
    const auto it = p.find("session_expiry_interval");
    return it != p.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The stored session flags of a connect. For MQTT 3.1.1 `clean_session` is the client's flag,
// and a clean session clears what is stored of the earlier one. For MQTT 5 a session outlives
// its connection exactly when its expiry interval is above 0, whatever the clean start flag:
// that is what `clean_session` 0 stores (so the start-up clean-up and the stored-message
// delivery treat it as persistent, and the start-up load restores it), and clean start 1
// clears what is stored of the earlier session, as the engine discards it.
struct ConnectFlags {
    int clean_session;
    bool clears;
};
ConnectFlags connect_flags(int version, int cleansession, const std::string& properties) {
    if (version != 5) return {cleansession, cleansession == 1};
    return {session_expiry_of(properties) > 0 ? 0 : 1, cleansession == 1};
}

struct Sorter {
    Batch& b;

    std::string operator()(const events::ConnectEvent& r) const {
        if (r.clientid.empty()) return {};
        const ConnectFlags f = connect_flags(r.version, r.cleansession, r.properties);
        b.clientlog.push_back({r.clientid, f.clean_session, 2, r.broker_time, r.ipaddr,
                               r.keep_alive, r.version, r.properties});
        if (f.clears) b.clean_session_data_v4_log.push_back({2, r.broker_time, r.clientid});
        return r.clientid;
    }
    std::string operator()(const events::WillEvent& r) const {
        if (r.clientid.empty()) return {};
        const ConnectFlags f = connect_flags(r.version, r.cleansession, r.properties);
        b.will_clientlog.push_back({r.clientid, f.clean_session, 2, r.broker_time, r.ipaddr,
                                    r.keep_alive, r.version, r.properties});
        b.will_log.push_back(
            {r.willtopic, r.willmessage, r.will_qos, r.will_retain, r.clientid, r.will_properties});
        if (f.clears) b.clean_session_data_v4_log.push_back({2, r.broker_time, r.clientid});
        return r.clientid;
    }
    std::string operator()(const events::DisconnEvent& r) const {
        if (r.clientid.empty()) return {};
        if (r.version == 5) {
            // The session ends with the connection when the expiry in effect at the
            // disconnect (the engine always reports it) is 0.
            DisconnectV5Entry e{r.mode, r.broker_time, r.properties, r.clientid};
            (session_expiry_of(r.properties) == 0 ? b.cleansessionv5log : b.disconnv5log)
                .push_back(std::move(e));
        } else {
            SessionEntry e{r.mode, r.broker_time, r.clientid};
            (r.cleansession == 1 ? b.disconn_clean_log : b.disconnlog).push_back(std::move(e));
        }
        return r.clientid;
    }
    std::string operator()(const events::ReceivedEvent& r) const {
        if (r.clientid.empty()) return {};
        auto c = received_insert_codes(r.qos);
        if (!c) throw std::runtime_error("received record with QoS " + std::to_string(r.qos));
        b.recvlog.push_back({r.packetid, r.clientid, r.topic, r.message.text(), r.qos, r.retain,
                             c->confirmation_type, c->status, r.broker_time, c->send_or_recv,
                             r.properties});
        return r.clientid;
    }
    std::string operator()(const events::SentEvent& r) const {
        if (r.clientid.empty()) return {};
        auto c = sent_insert_codes(r.qos, r.status);
        if (!c) throw std::runtime_error("sent record with QoS " + std::to_string(r.qos));
        b.sentlog.push_back({r.packetid, r.clientid, r.topic, r.message.text(), r.qos, r.retain,
                             c->confirmation_type, c->status, r.broker_time, c->send_or_recv,
                             r.properties});
        return r.clientid;
    }
    std::string operator()(const events::AckEvent& r) const {
        auto t = map_ack(r.packettype, r.direction, r.status);
        if (!t) return {};
        if (t->rows == AckTarget::Rows::sub_unsub) {
            b.update_sub_unsub_log.push_back(
                {t->codes.confirmation_type, r.broker_time, r.clientid, r.packetid});
        } else {
            MessageAckEntry e{t->codes.confirmation_type, t->codes.status, r.broker_time,
                              t->codes.send_or_recv,      r.clientid,      r.packetid};
            (t->rows == AckTarget::Rows::received ? b.update_recvlog : b.update_sendlog)
                .push_back(std::move(e));
        }
        return r.clientid;
    }
    std::string operator()(const events::SubscribeEvent& r) const {
        if (r.clientid.empty()) return {};
        b.activesubscriptions.push_back(
            {false, r.clientid, r.topic, r.qos, r.properties, r.broker_time, r.options});
        b.subunsublog.push_back({r.packetid, r.clientid, r.topic, r.qos, 1,
                                 subunsub_insert_code(r.packetid), r.broker_time});
        return r.clientid;
    }
    std::string operator()(const events::UnsubscribeEvent& r) const {
        if (r.clientid.empty()) return {};
        b.activesubscriptions.push_back({true, r.clientid, r.topic, 0, "", r.broker_time});
        b.subunsublog.push_back({r.packetid, r.clientid, r.topic, 0, 0,
                                 subunsub_insert_code(r.packetid), r.broker_time});
        return r.clientid;
    }
    std::string operator()(const events::WillPublishedEvent& r) const {
        // Only a retained will changes what is stored; the published will stays in
        // will_details as the client's will until its session says otherwise.
        if (r.clientid.empty() || r.will_retain != 1) return {};
        b.retained_wills.push_back(
            {r.willtopic, r.willmessage, r.clientid, r.broker_time, r.will_qos});
        return r.clientid;
    }
    std::string operator()(const events::QverrEvent& r) const {
        if (r.code.empty()) return {};
        b.qverr_log.push_back({r.code, r.clientid,
                               static_cast<std::int64_t>(std::floor(r.time_stamp)), r.ipaddr,
                               r.details});
        return r.clientid;
    }
};

}  // namespace

std::string sort_record(Batch& batch, const events::EventRecord& record) {
    return std::visit(Sorter{batch}, record);
}

bool is_connect(const events::EventRecord& record) {
    return std::holds_alternative<events::ConnectEvent>(record) ||
           std::holds_alternative<events::WillEvent>(record);
}

}  // namespace persistence

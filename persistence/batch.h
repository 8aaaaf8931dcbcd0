#pragma once
// The event writer's batch: sixteen entry lists, filled by sorting event records and
// written by one flush through the bound writer module (`dbupdate`).
//
// Times are the record's broker time in epoch milliseconds, except in `qverr_log`
// (the engine's seconds). Exchange state codes are those of exchange_codes.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace persistence {

// `clean_session_data_v4_log` and `disconn_clean_log`: whose session to clear.
struct SessionEntry {
    std::int64_t state = 2;  // connect state (2) or disconnect mode
    std::int64_t time = 0;
    std::string client_id;
};

// `clientlog` and `will_clientlog`.
struct ClientEntry {
    std::string client_id;
    std::int64_t clean_session = 0;
    std::int64_t connect_status = 2;
    std::int64_t time = 0;
    std::string ip;
    std::int64_t keepalive = 0;
    std::int64_t version = 4;
    std::string properties;
};

// `will_log`.
struct WillEntry {
    std::string topic;
    std::string message;
    std::int64_t qos = 0;
    std::int64_t retain = 0;
    std::string client_id;
    std::string properties;
};

// `activesubscriptions`.
struct SubscriptionEntry {
    bool unsubscribe = false;  // an unsubscribe: QoS 0, empty properties; removes the row
    std::string client_id;
    std::string topic;
    std::int64_t qos = 0;
    std::string properties;
    std::int64_t time = 0;
    std::int64_t options = 0;  // sub_options: the MQTT 5 subscription options bits
};

// `subunsublog`.
struct SubUnsubLogEntry {
    std::int64_t packet_id = 0;
    std::string client_id;
    std::string topic;
    std::int64_t qos = 0;
    std::int64_t packet_kind = 1;  // 1 subscribe, 0 unsubscribe
    std::int64_t confirmation_type = 1;
    std::int64_t time = 0;
};

// `recvlog` and `sentlog`.
struct MessageEntry {
    std::int64_t packet_id = 0;
    std::string client_id;
    std::string topic;
    std::string message;
    std::int64_t qos = 0;
    std::int64_t retain = 0;
    std::int64_t confirmation_type = 5;
    std::int64_t status = 2;
    std::int64_t time = 0;
    std::int64_t send_or_recv = 0;
    std::optional<std::string> properties;  // nullopt is stored as NULL
};

// `update_recvlog` and `update_sendlog`.
struct MessageAckEntry {
    std::int64_t confirmation_type = 0;
    std::int64_t status = 0;
    std::int64_t time = 0;
    std::int64_t send_or_recv = 0;
    std::string client_id;
    std::int64_t packet_id = 0;
};

// `update_sub_unsub_log`.
struct SubUnsubAckEntry {
    std::int64_t confirmation_type = 0;
    std::int64_t time = 0;
    std::string client_id;
    std::int64_t packet_id = 0;
};

// `disconnlog`, `disconn_clean_log` use SessionEntry; `disconnv5log`, `cleansessionv5log`:
struct DisconnectV5Entry {
    std::int64_t mode = 0;
    std::int64_t time = 0;
    std::string properties;
    std::string client_id;
};

// `retained_wills`: a retained will the engine really published.
struct RetainedWillEntry {
    std::string topic;
    std::string message;
    std::string client_id;
    std::int64_t time = 0;
    std::int64_t qos = 0;
};

// `qverr_log`.
struct ErrorEntry {
    std::string code;
    std::string client_id;
    std::int64_t time_s = 0;
    std::string ip;
    std::string details;
};

// The acknowledgements of a list collapsed to the one that decides the rows of each exchange
// key (client id, packet id), in the order the keys first come: as if they were applied one
// after another, where rows that become complete are left alone by later acknowledgements, the
// first completing one stands, otherwise the last.
std::vector<const MessageAckEntry*> decisive_acks(const std::vector<MessageAckEntry>& acks);

// Whether an acknowledgement changes a message row with the entry's codes: the exchange in
// flight (status 1; in a sent row not one marked for a resend whose write is not reported,
// codes QoS, 1, 0). The statements select the same rows (writer_sql.h, in_flight_rows).
bool acknowledged_in_flight(const MessageEntry& e, bool sent);

struct Batch;
// Gives the message entries of a batch whose acknowledgement is in the same batch the codes
// and time that acknowledgement leaves them with, so that the row is inserted as it ends
// rather than inserted and then updated. Without payload storage an entry that its
// acknowledgement completes is taken out (the acknowledgement deletes the rows). The
// acknowledgements stay in the batch, for the other rows they may change. Applying it again
// changes nothing.
void fold_acknowledgements(Batch& b, bool payload_to_db);

struct Batch {
    std::vector<SessionEntry> clean_session_data_v4_log;
    std::vector<ClientEntry> clientlog;
    std::vector<ClientEntry> will_clientlog;
    std::vector<WillEntry> will_log;
    std::vector<SubscriptionEntry> activesubscriptions;
    std::vector<SubUnsubLogEntry> subunsublog;
    std::vector<MessageEntry> recvlog;
    std::vector<RetainedWillEntry> retained_wills;
    std::vector<MessageEntry> sentlog;
    std::vector<MessageAckEntry> update_recvlog;
    std::vector<MessageAckEntry> update_sendlog;
    std::vector<SubUnsubAckEntry> update_sub_unsub_log;
    std::vector<SessionEntry> disconnlog;
    std::vector<SessionEntry> disconn_clean_log;
    std::vector<DisconnectV5Entry> disconnv5log;
    std::vector<DisconnectV5Entry> cleansessionv5log;
    std::vector<ErrorEntry> qverr_log;

    bool empty() const;
    std::size_t size() const;  // entries in all lists
    void clear() { *this = Batch{}; }
};

}  // namespace persistence

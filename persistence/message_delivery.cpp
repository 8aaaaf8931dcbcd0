// The stored-message delivery, written once for the four back ends: the selections, the
// commands and the state changes. The back-end files (message_delivery_<backend>.cpp) say how
// a pass uses its connection and name the loops.
#include "persistence/message_delivery.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/json_read.h"
#include "base/logging.h"
#include "base/process_threads.h"
#include "base/settings.h"
#include "persistence/exchange_codes.h"

namespace persistence {
namespace {

using datastore::db::Params;
using datastore::db::Row;

std::atomic<commands::ResendCommands*> g_broker{nullptr};

// Codes of a row as `confirmation_type`, `status`, `send_or_recv`.
constexpr Codes in_flight_publish_qos1{1, 1, 0};
constexpr Codes in_flight_publish_qos2{2, 1, 0};
constexpr Codes pubrel_in_flight{4, 1, 0};
constexpr Codes puback_done{1, 2, 1};
constexpr Codes pubrec_in_flight{2, 1, 1};
constexpr Codes pubrec_due{2, 0, 1};

// A failure inside a pass, with the source line it happened at.
struct PassFailure : std::runtime_error {
    PassFailure(const std::string& what, int line) : std::runtime_error(what), line(line) {}
    int line;
};

// The sent rows a resend may be due for, with the columns every loop reads.
constexpr const char* sent_columns =
    "SELECT s.msg_id, c.client_id, t.topic_name, s.message, s.QoS, s.retain, s.pkt_id, "
    "s.confirmation_type, s.status, s.send_or_recv, s.timestamp, s.properties, c.version, "
    "s.broker_ip "
    "FROM sent_messages s JOIN customer_x_clients c ON c.client_no = s.client_no "
    "JOIN topic_details t ON t.topic_id = s.topic_id ";

// Send loop, sent rows of the persistent clients connected to this node (parameters: this
// node, this run's start, this node): the PUBLISH or PUBREL the engine could not write
// (status 0; a QoS 0 row is never taken up), and the exchanges left unfinished - PUBLISH or
// PUBREL in flight, or a PUBREC received whose PUBREL was not reported sent - that no session
// of this run here holds: left by an earlier run, or filed by another node (a client that
// moved here; a row of an earlier version names no node). This node's own rows of this run
// are its engine's, which resends them itself; they are never selected, so a pass that comes
// between a client's acknowledgement and the writer storing it cannot send them again.
constexpr const char* send_sent_where =
    "WHERE c.connect_status = 2 AND c.clean_session = 0 AND c.broker_ip = ? AND s.QoS > 0 AND "
    "((s.status = 0 AND s.send_or_recv = 1 AND s.confirmation_type IN (1, 2, 3, 5)) OR "
    "(s.status = 1 AND (s.timestamp < ? OR s.broker_ip IS NULL OR s.broker_ip <> ?) AND "
    "((s.send_or_recv = 0 AND s.confirmation_type IN (1, 2, 4, 5)) OR (s.send_or_recv = 1 AND "
    "s.confirmation_type = 3))))";

// Send loop, received rows: the PUBACK or PUBREC the engine could not write.
constexpr const char* send_received =
    "SELECT r.msg_id, c.client_id, r.QoS, r.pkt_id, r.confirmation_type, r.status, "
    "r.send_or_recv FROM received_messages r JOIN customer_x_clients c ON c.client_no = "
    "r.client_no WHERE c.connect_status = 2 AND r.status = 0 AND r.send_or_recv = 1 AND "
    "r.confirmation_type IN (1, 2)";

// Sent tracking: PUBLISH or PUBREL of this run in flight for at least one interval to an
// MQTT 3.1.1 client connected to this node.
constexpr const char* tracking_sent_where =
    "WHERE c.connect_status = 2 AND c.broker_ip = ? AND c.version <> 5 AND s.QoS > 0 AND "
    "s.status = 1 AND "
    "s.send_or_recv = 0 AND s.confirmation_type IN (1, 2, 4, 5) AND s.timestamp >= ? AND "
    "s.timestamp <= ?";

// Received tracking: PUBREC sent at least one interval ago, PUBREL not come.
constexpr const char* tracking_received =
    "SELECT r.msg_id, c.client_id, r.QoS, r.pkt_id FROM received_messages r JOIN "
    "customer_x_clients c ON c.client_no = r.client_no WHERE r.status = 1 AND "
    "r.confirmation_type = 3 AND r.send_or_recv = 0 AND r.timestamp <= ?";

struct SentRow {
    std::int64_t msg_id;
    std::string client_id, topic, message;
    int qos, retain, packet_id;
    Codes codes;
    std::int64_t timestamp;
    std::optional<std::string> properties;
    int version;
    std::optional<std::string> node;  // who filed it; none: a node of an earlier version

    static SentRow of(const Row& r) {
        return {r.integer(0),
                r.text(1),
                r.text(2),
                r.text(3),
                static_cast<int>(r.integer(4)),
                static_cast<int>(r.integer(5)),
                static_cast<int>(r.integer(6)),
                {r.integer(7), r.integer(8), r.integer(9)},
                r.integer(10),
                r.is_null(11) ? std::nullopt : std::optional(r.text(11)),
                static_cast<int>(r.integer(12)),
                r.is_null(13) ? std::nullopt : std::optional(r.text(13))};
    }
    // The PUBLISH was never written to the client (the engine reported it not sent).
    bool never_written() const {
        return codes.status == 0 && (codes.confirmation_type == 1 || codes.confirmation_type == 2);
    }
    bool is_pubrel() const { return codes.confirmation_type == 3 || codes.confirmation_type == 4; }
};

Codes publish_in_flight(int qos) {
    return qos == 2 ? in_flight_publish_qos2 : in_flight_publish_qos1;
}

// The properties to resend a never-written MQTT 5 message with: its message expiry interval
// shortened by the time it has waited since it arrived. nullopt: the interval has passed.
std::optional<std::optional<std::string>> remaining_properties(const SentRow& row,
                                                               std::int64_t now_ms) {
    if (!row.properties || !row.never_written()) return row.properties;
    nlohmann::ordered_json props = base::parse_json<nlohmann::ordered_json>(*row.properties, false);
    if (!props.is_object()) return row.properties;
    auto it = props.find("message_expiry_interval");
    if (it == props.end() || !it->is_number_integer()) return row.properties;
    const std::int64_t interval_s = it->get<std::int64_t>();
    if (interval_s <= 0) return row.properties;
    const std::int64_t left_ms = interval_s * 1000 - (now_ms - row.timestamp);
    if (left_ms <= 0) return std::nullopt;
    *it = (left_ms + 999) / 1000;
    return props.dump();
}

}  // namespace

void setbrokerobject(commands::ResendCommands* broker) {
    g_broker.store(broker, std::memory_order_release);
}
commands::ResendCommands* delivery_broker() {
    return g_broker.load(std::memory_order_acquire);
}

std::unique_ptr<DeliveryBackend> message_delivery_for(datastore::Kind kind) {
    switch (kind) {
        case datastore::Kind::sqlite:
            return message_delivery_sqlite();
        case datastore::Kind::mysql:
            return message_delivery_mysql();
        case datastore::Kind::postgres:
            return message_delivery_psql();
        case datastore::Kind::mssql:
            return message_delivery_mssql();
    }
    return nullptr;
}

// ---- one pass ------------------------------------------------------------------------------

struct MessageDelivery::Pass {
    MessageDelivery& d;
    std::optional<datastore::Lease> held;  // the pass's connection (connection_per_pass)
    PassCounts counts;

    datastore::db::Connection* active = nullptr;  // inside transaction()

    datastore::db::Result query(const std::string& sql, const Params& params) {
        if (active) return active->query(sql, params);
        if (d.backend_->connection_per_pass()) {
            if (!held) held.emplace(d.store_->lease());
            return (*held)->query(sql, params);
        }
        datastore::Lease lease = d.store_->lease();
        return lease->query(sql, params);
    }

    // A selection of the texts above (each begins with SELECT) in the back end's form.
    datastore::db::Result select(const std::string& sql, const Params& params) {
        const std::string_view keyword = d.backend_->select_keyword();
        if (keyword == "SELECT") return query(sql, params);
        return query(std::string(keyword) + sql.substr(6), params);
    }

    // Runs `fn`'s statements in one transaction, committed at its end (one commit for many
    // rows), on the pass's connection or on one leased for it alone. No engine call in `fn`.
    template <class Fn>
    void transaction(Fn&& fn) {
        const auto run = [&](datastore::db::Connection& c) {
            struct Leave {
                datastore::db::Connection*& active;
                ~Leave() { active = nullptr; }
            } leave{active};
            active = &c;
            datastore::db::run_in_transaction(c, fn);
        };
        if (d.backend_->connection_per_pass()) {
            if (!held) held.emplace(d.store_->lease());
            run(**held);
        } else {
            datastore::Lease lease = d.store_->lease();
            run(*lease);
        }
    }

    commands::ResendCommands& broker(int line) {
        commands::ResendCommands* b = delivery_broker();
        if (!b) throw PassFailure("no broker object to send through yet", line);
        return *b;
    }

    // Sets the row's codes (and `timestamp` when given, and the node that filed it when
    // `node` is given: null for none) if it still holds the codes read. True when the row was
    // changed (or the back end cannot tell).
    bool set_codes(const char* table, std::int64_t msg_id, const Codes& was, const Codes& to,
                   std::optional<std::int64_t> timestamp,
                   const std::optional<std::string>* node = nullptr) {
        std::string set = timestamp ? ", timestamp = ?" : "";
        if (node) set += ", broker_ip = ?";
        Params p{to.confirmation_type, to.status, to.send_or_recv};
        if (timestamp) p.emplace_back(*timestamp);
        if (node) p.emplace_back(*node ? datastore::db::Value(**node) : datastore::db::Value());
        p.insert(p.end(), {msg_id, was.confirmation_type, was.status, was.send_or_recv});
        return query(fmt::format("UPDATE {} SET confirmation_type = ?, status = ?, "
                                 "send_or_recv = ?{} WHERE msg_id = ? AND confirmation_type = ? "
                                 "AND status = ? AND send_or_recv = ?",
                                 table, set),
                     p)
                   .affected != 0;
    }

    void set_aside_expired(const SentRow& row) {
        query(
            "UPDATE sent_messages SET status = 9 WHERE msg_id = ? AND confirmation_type = ? AND "
            "status = ? AND send_or_recv = ?",
            {row.msg_id, row.codes.confirmation_type, row.codes.status, row.codes.send_or_recv});
        ++counts.expired;
    }

    bool count(const std::optional<int>& result) {
        if (result && *result == 1) {
            ++counts.sent;
            return true;
        }
        ++counts.not_sent;
        return false;
    }

    // Sends the rows' due packets again, in order: the PUBLISH (dup 1 unless it was never
    // written) or the PUBREL. A row is marked in flight before its command, so that the
    // engine's report of the write finds the row of its exchange, and filed as this node's:
    // the session here holds the exchange from then on, so no later pass takes it up again.
    // A row whose command does not answer 1 is set back, with the node it had. Rows are marked
    // and set back in chunks, a commit per chunk.
    void resend(const std::vector<SentRow>& rows, std::int64_t now_ms, int line) {
        constexpr std::size_t chunk = 100;
        struct Due {
            const SentRow* row;
            Codes to;
            std::optional<std::string> properties;
        };
        for (std::size_t start = 0; start < rows.size(); start += chunk) {
            commands::ResendCommands& b = broker(line);
            std::vector<Due> due;
            const std::int64_t marked_at = base::epoch_ms();
            transaction([&] {
                for (std::size_t i = start; i < std::min(rows.size(), start + chunk); ++i) {
                    const SentRow& row = rows[i];
                    std::optional<std::optional<std::string>> props = row.properties;
                    if (!row.is_pubrel()) props = remaining_properties(row, now_ms);
                    if (!props) {
                        set_aside_expired(row);
                        continue;
                    }
                    const Codes to =
                        row.is_pubrel() ? pubrel_in_flight : publish_in_flight(row.qos);
                    // A row moved on meanwhile (acknowledged, cleared) is left.
                    if (set_codes("sent_messages", row.msg_id, row.codes, to, marked_at,
                                  &this->d.node_))
                        due.push_back({&row, to, *props});
                }
            });
            std::vector<const Due*> failed;
            for (const Due& d : due) {
                const SentRow& row = *d.row;
                std::optional<int> result;
                if (row.is_pubrel()) {
                    result =
                        b.private_ack("", row.client_id, row.packet_id, mqtt::PacketType::pubrel);
                } else {
                    if (this->d.backend_->logs_tracking_resends() && !row.never_written())
                        base::logger_p->debug(
                            "Retry PUBLISH to clientid:{} pktid:{} Topic:{} QoS:{}", row.client_id,
                            row.packet_id, row.topic, row.qos);
                    result = b.private_publish("", row.client_id, row.topic, row.message, row.qos,
                                               row.retain, row.packet_id,
                                               row.never_written() ? 0 : 1, d.properties);
                }
                if (!count(result)) failed.push_back(&d);
            }
            if (!failed.empty())
                transaction([&] {
                    for (const Due* f : failed)
                        set_codes("sent_messages", f->row->msg_id, f->to, f->row->codes,
                                  f->row->timestamp, &f->row->node);
                });
        }
    }
};

MessageDelivery::MessageDelivery(std::shared_ptr<datastore::Store> store,
                                 std::unique_ptr<DeliveryBackend> backend, std::int64_t started_ms,
                                 std::string node)
    : store_(std::move(store)),
      backend_(std::move(backend)),
      started_ms_(started_ms),
      node_(std::move(node)) {
    if (!store_ || !backend_) throw std::invalid_argument("message delivery needs a store");
}

MessageDelivery::~MessageDelivery() = default;

namespace {

// Runs a pass body; a failure ends the pass with "{}-{}" (the failure, its source line).
template <class Body>
void guarded_pass(PassCounts& counts, int& line, Body&& body) {
    try {
        body();
    } catch (const PassFailure& e) {
        LOGP_ERROR("{}-{}", e.what(), e.line);
        counts.failed = true;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}-{}", e.what(), line);
        counts.failed = true;
    }
}

}  // namespace

PassCounts MessageDelivery::send_pass(const std::optional<std::string>& client_id) {
    Pass pass{*this, std::nullopt, {}};
    int line = __LINE__;
    guarded_pass(pass.counts, line, [&] {
        const std::int64_t now = base::epoch_ms();
        const std::string of_client = client_id ? " AND c.client_id = ?" : "";
        Params params{*node_, started_ms_, *node_};
        if (client_id) params.emplace_back(*client_id);
        line = __LINE__;
        const auto sent = pass.select(fmt::format("{}{}{} ORDER BY s.msg_id", sent_columns,
                                                  send_sent_where, of_client),
                                      params)
                              .rows;
        std::vector<SentRow> rows;
        for (const Row& r : sent) {
            SentRow row = SentRow::of(r);
            // Filed elsewhere during this run: a session here may hold it all the same (the
            // client was here before and the other node wrote it again since); then the engine
            // resends it itself.
            if (row.codes.status == 1 && row.timestamp >= started_ms_) {
                line = __LINE__;
                const std::optional<int> held = pass.broker(__LINE__).holds_in_flight(
                    row.client_id, row.topic, row.message, row.packet_id, row.is_pubrel());
                if (!held || *held != 0) continue;
            }
            rows.push_back(std::move(row));
        }
        pass.counts.selected += rows.size();
        line = __LINE__;
        pass.resend(rows, now, __LINE__);

        Params by_client;
        if (client_id) by_client.emplace_back(*client_id);
        line = __LINE__;
        const auto received =
            pass.select(fmt::format("{}{} ORDER BY r.msg_id", send_received, of_client), by_client)
                .rows;
        pass.counts.selected += received.size();
        for (const Row& r : received) {
            line = __LINE__;
            const std::int64_t msg_id = r.integer(0);
            const std::string client = r.text(1);
            const std::int64_t qos = r.integer(2), packet_id = r.integer(3);
            const Codes was{r.integer(4), r.integer(5), r.integer(6)};
            if (was.confirmation_type == 1 && qos == 1) {
                if (pass.count(pass.broker(__LINE__).private_ack(
                        "", client, static_cast<int>(packet_id), mqtt::PacketType::puback)))
                    pass.set_codes("received_messages", msg_id, was, puback_done, std::nullopt);
            } else if (was.confirmation_type == 2 && qos == 2) {
                if (pass.count(pass.broker(__LINE__).private_ack(
                        "", client, static_cast<int>(packet_id), mqtt::PacketType::pubrec)))
                    pass.set_codes("received_messages", msg_id, was, pubrec_in_flight,
                                   std::nullopt);
            }
        }
    });
    // The client's stored messages are handed over (or the pass failed, and they wait for
    // the next one): its new traffic, held back so as not to overtake them, goes out.
    if (client_id)
        if (commands::ResendCommands* b = delivery_broker()) b->stored_messages_sent(*client_id);
    return pass.counts;
}

PassCounts MessageDelivery::sent_tracking_pass() {
    Pass pass{*this, std::nullopt, {}};
    int line = __LINE__;
    guarded_pass(pass.counts, line, [&] {
        const std::int64_t now = base::epoch_ms();
        line = __LINE__;
        const auto rows =
            pass.select(fmt::format("{}{} ORDER BY s.msg_id", sent_columns, tracking_sent_where),
                        {*node_, started_ms_, now - delivery_interval.count()})
                .rows;
        pass.counts.selected = rows.size();
        std::vector<SentRow> due;
        for (const Row& r : rows) due.push_back(SentRow::of(r));
        line = __LINE__;
        pass.resend(due, now, __LINE__);
    });
    return pass.counts;
}

PassCounts MessageDelivery::received_tracking_pass() {
    Pass pass{*this, std::nullopt, {}};
    int line = __LINE__;
    std::set<std::int64_t> seen;
    guarded_pass(pass.counts, line, [&] {
        const std::int64_t now = base::epoch_ms();
        line = __LINE__;
        const auto rows = pass.select(fmt::format("{} ORDER BY r.msg_id", tracking_received),
                                      {now - delivery_interval.count()})
                              .rows;
        pass.counts.selected = rows.size();
        const Codes waiting{3, 1, 0};
        for (const Row& r : rows) {
            line = __LINE__;
            const std::int64_t msg_id = r.integer(0);
            seen.insert(msg_id);
            const int sighting = ++sightings_[msg_id];
            if (sighting >= 4) {
                // Three PUBRECs were not answered: the send loop takes it up once the client
                // is connected.
                sightings_.erase(msg_id);
                pass.set_codes("received_messages", msg_id, waiting, pubrec_due, now);
                ++pass.counts.handed_over;
                continue;
            }
            const std::optional<int> result = pass.broker(__LINE__).private_ack(
                "", r.text(1), static_cast<int>(r.integer(3)), mqtt::PacketType::pubrec);
            pass.count(result);
            if (result && *result == 0) {
                pass.set_codes("received_messages", msg_id, waiting, pubrec_due, base::epoch_ms());
                ++pass.counts.handed_over;
            }
        }
    });
    // Rows that left the waiting state start a new count when they come back.
    if (!pass.counts.failed)
        for (auto it = sightings_.begin(); it != sightings_.end();)
            it = seen.count(it->first) ? std::next(it) : sightings_.erase(it);
    return pass.counts;
}

// ---- the loops -----------------------------------------------------------------------------

namespace {
bool stopped(const std::atomic<bool>* stop) {
    return stop && stop->load();
}
}  // namespace

void MessageDelivery::wake(const std::vector<std::string>& client_ids) {
    if (client_ids.empty()) return;
    {
        std::lock_guard lk(mutex_);
        woken_.insert(client_ids.begin(), client_ids.end());
    }
    cv_.notify_all();
}

void MessageDelivery::interrupt() {
    { std::lock_guard lk(mutex_); }  // a loop between its check and its wait sees the flag
    cv_.notify_all();
}

void MessageDelivery::sleep_interval(const std::atomic<bool>* stop) {
    const auto until = std::chrono::steady_clock::now() + delivery_interval;
    std::unique_lock lk(mutex_);
    cv_.wait_until(lk, until, [&] { return stopped(stop); });
}

void MessageDelivery::run_send_loop(const std::atomic<bool>* stop) {
    while (!stopped(stop)) {
        send_pass();
        // The interval; a client whose connect was stored meanwhile is taken up at once.
        const auto until = std::chrono::steady_clock::now() + delivery_interval;
        while (!stopped(stop) && std::chrono::steady_clock::now() < until) {
            std::vector<std::string> clients;
            {
                std::unique_lock lk(mutex_);
                cv_.wait_until(lk, until, [&] { return stopped(stop) || !woken_.empty(); });
                clients.assign(woken_.begin(), woken_.end());
                woken_.clear();
            }
            for (const auto& c : clients) {
                if (stopped(stop)) break;
                send_pass(c);
            }
        }
    }
}

void MessageDelivery::run_sent_tracking(const std::atomic<bool>* stop) {
    while (!stopped(stop)) {
        sent_tracking_pass();
        sleep_interval(stop);
    }
}

void MessageDelivery::run_received_tracking(const std::atomic<bool>* stop) {
    while (!stopped(stop)) {
        received_tracking_pass();
        sleep_interval(stop);
    }
}

// ---- the process's delivery ----------------------------------------------------------------

namespace {
std::atomic<MessageDelivery*> g_delivery{nullptr};
}  // namespace

void start_message_delivery(std::shared_ptr<datastore::Store> store) {
    if (!store || g_delivery.load()) return;
    // Lives as long as the process: its loops never end.
    static std::unique_ptr<MessageDelivery> delivery;
    delivery = std::make_unique<MessageDelivery>(store, message_delivery_for(store->kind()),
                                                 base::epoch_ms(),
                                                 base::globalvar::settings().broker_node_ip);
    g_delivery = delivery.get();
    const auto names = delivery->backend().loop_names();
    const auto bodies = delivery->backend().loop_bodies();
    for (std::size_t i = 0; i < names.size(); ++i)
        base::process_threads().start(names[i], bodies[i]);
}

void clients_connected(const std::vector<std::string>& client_ids) {
    if (MessageDelivery* d = g_delivery.load()) d->wake(client_ids);
}

namespace detail {
void run_process_loop(Loop loop) {
    MessageDelivery* d = g_delivery.load();
    if (d) switch (loop) {
            case Loop::send:
                d->run_send_loop(nullptr);
                break;
            case Loop::sent_tracking:
                d->run_sent_tracking(nullptr);
                break;
            case Loop::received_tracking:
                d->run_received_tracking(nullptr);
                break;
        }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // not reached
}
}  // namespace detail

}  // namespace persistence

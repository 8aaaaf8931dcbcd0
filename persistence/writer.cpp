// The writer operations, written once for the four back ends. The datastore's Store lends each
// operation its connection, the dialect picks the statement texts (writer_sql.h), and the
// back end's variant (Backend) says what else differs.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/logging.h"
#include "base/text.h"
#include "persistence/dbupdate.h"
#include "persistence/exchange_codes.h"
#include "persistence/writer_sql.h"

namespace persistence {

using datastore::db::Dialect;
using datastore::db::Params;
using datastore::db::Value;

bool is_storage_full(const datastore::db::Error& e) {
    if (!e.origin()) return false;
    const long code = e.native_code();
    switch (*e.origin()) {
        case Dialect::sqlite:
            return code == 13;  // SQLITE_FULL: "database or disk is full"
        case Dialect::mysql:
            // ER_DISK_FULL, ER_RECORD_FILE_FULL ("The table ... is full"); their SQLSTATE is
            // the generic HY000
            return code == 1021 || code == 1114;
        case Dialect::mssql:
            // no room for a page, for an object in its filegroup, in the transaction log
            return code == 1101 || code == 1105 || code == 9002;
        case Dialect::postgres:
            break;
    }
    return e.sqlstate().size() == 5 && e.sqlstate().compare(0, 3, "531") == 0;  // disk_full
}

bool is_transient(const datastore::db::Error& e) {
    if (is_storage_full(e)) return true;
    const std::string& state = e.sqlstate();
    if (state.size() >= 2) {
        const std::string cls = state.substr(0, 2);
        // connection, transaction rollback (deadlock, serialisation), resources, operator
        // intervention, lock not available, ODBC time-outs
        if (cls == "08" || cls == "40" || cls == "53" || cls == "57" || state == "55P03" ||
            state == "HYT00" || state == "HYT01")
            return true;
    }
    const std::string text = base::lower(e.what());
    static const char* const markers[] = {"database is locked",
                                          "database table is locked",
                                          "is busy",
                                          "pool",
                                          "exhausted",
                                          "gone away",
                                          "lost connection",
                                          "server closed the connection",
                                          "connection refused",
                                          "could not connect",
                                          "can't connect",
                                          "no connection",
                                          "connection is bad",
                                          "connection not open",
                                          "unable to open database",
                                          "deadlock",
                                          "lock wait timeout",
                                          "communication link failure",
                                          "timeout expired"};
    for (const char* m : markers)
        if (text.find(m) != std::string::npos) return true;
    return false;
}

namespace {

const std::vector<std::string> message_cols{
    "pkt_id", "client_no", "topic_id",     "message",   "QoS", "retain", "confirmation_type",
    "status", "timestamp", "send_or_recv", "properties"};
// A sent row also names the node that filed it (the one whose engine holds the exchange).
const std::vector<std::string> sent_cols = [] {
    std::vector<std::string> cols = message_cols;
    cols.emplace_back("broker_ip");
    return cols;
}();
const std::vector<std::string> sublog_cols{"pkt_id",   "client_no",         "topic_id", "QoS",
                                           "pkt_type", "confirmation_type", "timestamp"};
const std::vector<std::string> error_cols{"strerr", "client_id", "timestamp", "ipaddress",
                                          "details"};

const std::vector<sql::VCol> key_vcols{{"cid", true}, {"pid"}};
const std::vector<sql::VCol> sub_ack_vcols{{"ct"}, {"ts"}, {"cid", true}, {"pid"}};

std::string describe(const SessionEntry& e) {
    return fmt::format("(state {}, time {}, client '{}')", e.state, e.time, e.client_id);
}
std::string describe(const ClientEntry& e) {
    return fmt::format(
        "(client '{}', clean {}, state {}, time {}, ip '{}', keepalive {}, version {}, properties "
        "'{}')",
        e.client_id, e.clean_session, e.connect_status, e.time, e.ip, e.keepalive, e.version,
        e.properties);
}
std::string describe(const WillEntry& e) {
    return fmt::format(
        "(will topic '{}', message '{}', QoS {}, retain {}, client '{}', properties '{}')", e.topic,
        e.message, e.qos, e.retain, e.client_id, e.properties);
}
std::string describe(const SubscriptionEntry& e) {
    return fmt::format("({} client '{}', topic '{}', QoS {}, properties '{}', time {})",
                       e.unsubscribe ? "unsubscribe" : "subscribe", e.client_id, e.topic, e.qos,
                       e.properties, e.time);
}
std::string describe(const SubUnsubLogEntry& e) {
    return fmt::format(
        "(pktid {}, client '{}', topic '{}', QoS {}, kind {}, confirmation {}, time {})",
        e.packet_id, e.client_id, e.topic, e.qos, e.packet_kind, e.confirmation_type, e.time);
}
std::string describe(const MessageEntry& e) {
    return fmt::format(
        "(pktid {}, client '{}', topic '{}', message '{}', QoS {}, retain {}, codes {}/{}/{}, time "
        "{}, properties '{}')",
        e.packet_id, e.client_id, e.topic, e.message, e.qos, e.retain, e.confirmation_type,
        e.status, e.send_or_recv, e.time, e.properties.value_or("NULL"));
}
std::string describe(const MessageAckEntry& e) {
    return fmt::format("(client '{}', pktid {}, codes {}/{}/{}, time {})", e.client_id, e.packet_id,
                       e.confirmation_type, e.status, e.send_or_recv, e.time);
}
std::string describe(const SubUnsubAckEntry& e) {
    return fmt::format("(client '{}', pktid {}, confirmation {}, time {})", e.client_id,
                       e.packet_id, e.confirmation_type, e.time);
}
std::string describe(const DisconnectV5Entry& e) {
    return fmt::format("(mode {}, time {}, properties '{}', client '{}')", e.mode, e.time,
                       e.properties, e.client_id);
}
std::string describe(const RetainedWillEntry& e) {
    return fmt::format("(retained will topic '{}', message '{}', client '{}', time {})", e.topic,
                       e.message, e.client_id, e.time);
}
std::string describe(const ErrorEntry& e) {
    return fmt::format("(code '{}', client '{}', time {}, ip '{}', details '{}')", e.code,
                       e.client_id, e.time_s, e.ip, e.details);
}

template <class E>
std::string describe_all(const std::vector<E>& entries) {
    constexpr std::size_t shown = 50;
    std::string out;
    for (std::size_t i = 0; i < entries.size() && i < shown; ++i) {
        if (i) out += ' ';
        out += describe(entries[i]);
    }
    if (entries.size() > shown) out += fmt::format(" and {} more", entries.size() - shown);
    return out;
}

template <class E>
std::set<std::string> client_ids(const std::vector<E>& entries) {
    std::set<std::string> ids;
    for (const auto& e : entries) ids.insert(e.client_id);
    return ids;
}

// The back ends keep statements prepared by their text, so the lengths of lists in statement
// texts take few values: an IN list gets a power of two of values (the last repeated, which
// matches nothing more), and a multi-row statement runs in chunks of a power of two rows.
std::size_t power_of_two_above(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}
std::size_t power_of_two_below(std::size_t n) {
    std::size_t p = 1;
    while (p * 2 <= n) p <<= 1;
    return p;
}
// Appends `values` to `params`, then the last of them again up to a power of two of them;
// answers that count.
template <class It>
std::size_t in_list(Params& params, It first, It last) {
    const std::size_t start = params.size();
    params.insert(params.end(), first, last);
    const std::size_t n = params.size() - start;
    if (n == 0) return 0;
    const Value repeated = params.back();
    params.resize(start + power_of_two_above(n), repeated);
    return params.size() - start;
}

// From this many rows a step's message rows go in one bulk load (Op::copy_rows): below it,
// the load's own round trips cost about what it saves, and the prepared inserts take one.
constexpr std::size_t copy_rows_from = 32;

Value optional_text(const std::optional<std::string>& s) {
    return s ? Value(*s) : Value();
}

}  // namespace

// ---- one operation's context --------------------------------------------------------------

struct Writer::Impl {
    std::unique_ptr<Backend> backend;
    std::shared_ptr<datastore::Store> store;
    Dialect dialect;
    bool payload_to_db;
    std::string broker_ip;

    const char* name() const { return backend->module_name(); }

    struct Op {
        Impl& w;
        datastore::db::Connection& c;
        const char* step;

        datastore::db::Result query(const std::string& text, const Params& params = {}) {
            return c.query(text, params);
        }

        // Runs `fn`; when the database refuses it for good, undoes only its part (a savepoint
        // on PostgreSQL, where a failed statement spoils the transaction; the other back ends
        // undo the failed statement alone), logs the refusal with `content` unless it is
        // empty, and answers false. A passing failure is thrown on.
        bool guarded(const std::function<void()>& fn, const std::function<std::string()>& content) {
            const bool savepoint = w.backend->failed_statement_spoils_transaction();
            if (savepoint) c.execute("SAVEPOINT lumora_entry");
            try {
                fn();
                if (savepoint) c.execute("RELEASE SAVEPOINT lumora_entry");
                return true;
            } catch (const datastore::db::Error& e) {
                if (is_transient(e)) throw;
                if (savepoint) c.execute("ROLLBACK TO SAVEPOINT lumora_entry");
                if (content)
                    LOGP_ERROR("{} {}: entry refused and dropped: {} - {}", w.name(), step,
                               e.what(), content());
                return false;
            }
        }

        // Runs a multi-row statement over `rows` in chunks; a chunk that is refused is run
        // again row by row so that only the refused rows are dropped (and logged).
        template <class E>
        void apply_rows(const std::vector<const E*>& rows, std::size_t params_per_row,
                        const std::function<std::string(std::size_t)>& text,
                        const std::function<void(Params&, const E&)>& bind) {
            const std::size_t chunk = sql::chunk_rows(w.dialect, params_per_row);
            for (std::size_t start = 0, n = 0; start < rows.size(); start += n) {
                n = power_of_two_below(std::min(chunk, rows.size() - start));
                Params params;
                params.reserve(n * params_per_row);
                for (std::size_t i = 0; i < n; ++i) bind(params, *rows[start + i]);
                const std::string statement = text(n);
                if (guarded([&] { c.execute(statement, params); },
                            n == 1 ? std::function<std::string()>(
                                         [&] { return describe(*rows[start]); })
                                   : nullptr))
                    continue;
                if (n == 1) continue;
                const std::string single = text(1);
                for (std::size_t i = 0; i < n; ++i) {
                    const E& e = *rows[start + i];
                    Params one;
                    bind(one, e);
                    guarded([&] { c.execute(single, one); }, [&] { return describe(e); });
                }
            }
        }

        // Many rows in one bulk load where the connection has one (PostgreSQL's COPY): the
        // rows are stored as apply_rows stores them, in their order, without a statement to
        // plan per chunk and with the foreign-key checks planned once (db.h, copy_rows). False
        // when it did not write them: too few rows to gain, no bulk load, or a row refused,
        // which fails the whole load (undone back to its savepoint); the caller then writes
        // them with apply_rows, which drops the refused rows alone and logs them. A passing
        // failure is thrown on, as from apply_rows.
        template <class E>
        bool copy_rows(const char* table, const std::vector<std::string>& cols,
                       const std::vector<const E*>& rows,
                       const std::function<void(Params&, const E&)>& bind) {
            if (rows.size() < copy_rows_from || !c.copies_rows()) return false;
            Params values;
            values.reserve(rows.size() * cols.size());
            for (const E* e : rows) bind(values, *e);
            return guarded([&] { c.copy_rows(table, cols, values); }, nullptr);
        }

        // Row numbers of the given names (name -> number) from `table`; chunks of IN lists.
        // `latest`: read the rows other connections have committed since this transaction
        // began, too (MySQL's plain reads keep the transaction's first snapshot).
        std::unordered_map<std::string, std::int64_t> numbers(const char* table,
                                                              const char* name_col,
                                                              const char* number_col,
                                                              const std::set<std::string>& names,
                                                              bool latest = false) {
            const char* lock = latest && w.dialect == Dialect::mysql ? " LOCK IN SHARE MODE" : "";
            std::unordered_map<std::string, std::int64_t> out;
            std::vector<std::string> all(names.begin(), names.end());
            const std::size_t chunk = sql::chunk_rows(w.dialect, 1);
            for (std::size_t start = 0; start < all.size(); start += chunk) {
                const auto from = all.begin() + static_cast<std::ptrdiff_t>(start);
                Params params;
                const std::size_t n = in_list(
                    params, from,
                    from + static_cast<std::ptrdiff_t>(std::min(chunk, all.size() - start)));
                auto result =
                    query(fmt::format("SELECT {}, {} FROM {} WHERE {} IN ({}){}", name_col,
                                      number_col, table, name_col, sql::placeholders(n), lock),
                          params);
                for (const auto& row : result.rows) out[row.text(0)] = row.integer(1);
            }
            return out;
        }

        std::unordered_map<std::string, std::int64_t> clients(const std::set<std::string>& ids) {
            return numbers("customer_x_clients", "client_id", "client_no", ids);
        }

        // Topic ids of the names, adding every name that has no row yet.
        std::unordered_map<std::string, std::int64_t> topics(const std::set<std::string>& names) {
            auto ids = numbers("topic_details", "topic_name", "topic_id", names);
            std::set<std::string> missing;
            for (const auto& n : names)
                if (!ids.count(n)) missing.insert(n);
            if (missing.empty()) return ids;
            const std::string insert = sql::insert_topic_if_absent(w.dialect);
            if (!w.backend->commits_new_topics_at_once() || !insert_topics_apart(insert, missing)) {
                for (const auto& n : missing)
                    guarded([&] { c.execute(insert, {n}); },
                            [&] { return fmt::format("(topic '{}')", n); });
            }
            // A name another broker of the cluster added meanwhile is not inserted again, and
            // only a read of the latest rows finds it.
            for (auto& [n, id] : numbers("topic_details", "topic_name", "topic_id", missing, true))
                ids[n] = id;
            return ids;
        }

        // New topic names inserted on a connection of their own, each committed at once: an
        // insert left open in the batch's transaction holds the name's key until the batch
        // commits, and the other brokers' writers, which add the same names (a client's
        // topics are filed by the node it publishes to and by the nodes its subscribers are
        // on), wait for it or deadlock with it. A topic row that stays when the batch is
        // rolled back names a topic no message uses yet, as the console shows it.
        // False when the store has no second connection to lend (its pool is all out): then
        // the names go into the operation's transaction as elsewhere.
        bool insert_topics_apart(const std::string& insert, const std::set<std::string>& names) {
            std::optional<datastore::Lease> apart;
            try {
                apart.emplace(w.store->lease());
            } catch (const datastore::db::Error& e) {
                if (!is_transient(e)) throw;
                return false;
            }
            for (const auto& n : names) {
                try {
                    (*apart)->execute(insert, {n});
                } catch (const datastore::db::Error& e) {
                    if (is_transient(e)) throw;
                    LOGP_ERROR("{} {}: entry refused and dropped: {} - {}", w.name(), step,
                               e.what(), fmt::format("(topic '{}')", n));
                }
            }
            return true;
        }

        void refuse(const std::string& why, const std::string& content) {
            LOGP_ERROR("{} {}: entry refused and dropped: {} - {}", w.name(), step, why, content);
        }

        // ---- shared pieces of the operations ----

        void upsert_clients(const std::vector<ClientEntry>& entries) {
            static const sql::Upsert u{
                "customer_x_clients",
                {"broker_ip", "client_id", "device_name", "clean_session", "connect_status", "ip",
                 "keepalive", "timestamp", "version", "properties"},
                {"client_id"},
                {"clean_session", "connect_status", "ip", "keepalive", "timestamp", "version",
                 "properties", "broker_ip"},
                {{"customer_id", "1"}}};
            const std::string text = sql::upsert(w.dialect, u);
            for (const auto& e : entries) {
                guarded(
                    [&] {
                        c.execute(text, {w.broker_ip, e.client_id, e.client_id, e.clean_session,
                                         e.connect_status, e.ip, e.keepalive, e.time, e.version,
                                         e.properties});
                    },
                    [&] { return describe(e); });
            }
        }

        // The clients' sessions: subscriptions, will (unless `keep_will`), log rows to 9,
        // unfinished messages to status 9. The client rows stay.
        void clear_sessions(const std::set<std::string>& ids, bool delete_will) {
            std::vector<std::string> all(ids.begin(), ids.end());
            const std::size_t chunk = sql::chunk_rows(w.dialect, 1);
            for (std::size_t start = 0; start < all.size(); start += chunk) {
                const auto from = all.begin() + static_cast<std::ptrdiff_t>(start);
                Params params;
                const std::size_t n = in_list(
                    params, from,
                    from + static_cast<std::ptrdiff_t>(std::min(chunk, all.size() - start)));
                const std::string of = fmt::format(
                    "client_no IN (SELECT client_no FROM customer_x_clients WHERE client_id IN "
                    "({}))",
                    sql::placeholders(n));
                c.execute("DELETE FROM active_subscriptions WHERE " + of, params);
                if (delete_will) c.execute("DELETE FROM will_details WHERE " + of, params);
                c.execute("UPDATE sub_unsub_log SET confirmation_type = 9 WHERE " + of, params);
                c.execute("UPDATE received_messages SET status = 9 WHERE status <> 2 AND " + of,
                          params);
                c.execute("UPDATE sent_messages SET status = 9 WHERE status <> 2 AND " + of,
                          params);
            }
        }

        // A topic's retained message, with what the start-up load needs to restore it: its
        // QoS, properties (null: none) and publication time.
        void upsert_retained(std::int64_t topic_id, const Value& message, std::int64_t qos,
                             const Value& properties, std::int64_t time) {
            static const sql::Upsert u{
                "last_retained_messages",
                {"topic_id", "retained_msg", "QoS", "properties", "timestamp"},
                {"topic_id"},
                {"retained_msg", "QoS", "properties", "timestamp"},
                {}};
            guarded(
                [&] {
                    c.execute(sql::upsert(w.dialect, u),
                              {topic_id, message, qos, properties, time});
                },
                [&] {
                    return fmt::format("(retained topic {}, message '{}')", topic_id,
                                       message.as_text());
                });
        }

        void disconnect(std::int64_t mode, std::int64_t time,
                        const std::optional<std::string>& properties, const std::string& client_id,
                        const std::string& content) {
            bool ok = guarded(
                [&] {
                    if (properties)
                        c.execute(
                            "UPDATE customer_x_clients SET connect_status = ?, timestamp = ?, "
                            "properties = ? "
                            "WHERE client_id = ?",
                            {mode, time, *properties, client_id});
                    else
                        c.execute(
                            "UPDATE customer_x_clients SET connect_status = ?, timestamp = ? WHERE "
                            "client_id = ?",
                            {mode, time, client_id});
                },
                [&] { return content; });
            (void)ok;
        }

        void disconnect_v5(const std::vector<DisconnectV5Entry>& entries) {
            for (const auto& e : entries)
                disconnect(e.mode, e.time, e.properties, e.client_id, describe(e));
            for (const auto& id : client_ids(entries))
                c.execute(
                    "DELETE FROM will_details WHERE client_no IN "
                    "(SELECT client_no FROM customer_x_clients WHERE client_id = ?)",
                    {id});
        }

        void insert_messages(const char* table, const std::vector<MessageEntry>& entries,
                             bool retained) {
            std::set<std::string> names, ids;
            for (const auto& e : entries) {
                names.insert(e.topic);
                ids.insert(e.client_id);
            }
            auto topic_ids = topics(names);
            auto client_nos = clients(ids);
            std::vector<const MessageEntry*> rows;
            rows.reserve(entries.size());
            for (const auto& e : entries) {
                if (!client_nos.count(e.client_id))
                    refuse("no client row with this client id", describe(e));
                else if (!topic_ids.count(e.topic))
                    refuse("the topic could not be stored", describe(e));
                else
                    rows.push_back(&e);
            }
            if (!retained) rows = file_resends(table, rows, client_nos, topic_ids);
            const std::vector<std::string>& cols = retained ? message_cols : sent_cols;
            const auto bind = [&](Params& p, const MessageEntry& e) {
                p.insert(p.end(), {e.packet_id, client_nos.at(e.client_id), topic_ids.at(e.topic),
                                   e.message, e.qos, e.retain, e.confirmation_type, e.status,
                                   e.time, e.send_or_recv, optional_text(e.properties)});
                if (!retained) p.emplace_back(w.broker_ip);
            };
            if (!copy_rows<MessageEntry>(table, cols, rows, bind))
                apply_rows<MessageEntry>(
                    rows, cols.size(),
                    [&](std::size_t n) { return sql::insert_rows(table, cols, n); }, bind);
            if (!retained) return;
            // The last retained message of each topic in this batch stands.
            std::map<std::int64_t, const MessageEntry*> last;
            std::vector<std::int64_t> order;
            for (const MessageEntry* e : rows) {
                if (e->retain != 1) continue;
                const std::int64_t id = topic_ids.at(e->topic);
                if (!last.count(id)) order.push_back(id);
                last[id] = e;
            }
            for (std::int64_t id : order) {
                const MessageEntry& e = *last[id];
                upsert_retained(id, e.message, e.qos, optional_text(e.properties), e.time);
            }
        }

        // A PUBLISH written again (the engine's resend at a reconnect, a stored-message resend)
        // is reported like a first one. It belongs to the row of its exchange that is in
        // flight (status 1: the resends mark their row so before they send): the same client,
        // packet id, topic and message; or, when the engine had to give the resend another
        // packet id, the same client, topic and message in a row marked as resent (codes
        // QoS, 1, 0), which then takes the new id. That row takes the report's codes (its
        // time too, unless the PUBLISH was not written) and no row is added. The entries
        // without a row of their own are returned.
        std::vector<const MessageEntry*> file_resends(
            const char* table, const std::vector<const MessageEntry*>& rows,
            const std::unordered_map<std::string, std::int64_t>& client_nos,
            const std::unordered_map<std::string, std::int64_t>& topic_ids) {
            std::vector<const MessageEntry*> candidates;
            for (const MessageEntry* e : rows)
                if (e->qos > 0 && e->packet_id > 0) candidates.push_back(e);
            if (candidates.empty()) return rows;
            struct Open {
                std::int64_t msg_id, client_no, packet_id, topic_id;
                std::string message;
                bool resent;  // marked by a resend whose report has not come
                bool taken = false;
            };
            std::vector<Open> open;
            std::set<std::int64_t> found;
            const std::size_t chunk = std::max<std::size_t>(1, sql::chunk_rows(w.dialect, 2));
            for (std::size_t start = 0; start < candidates.size(); start += chunk) {
                std::set<std::int64_t> nos, pids;
                for (std::size_t i = start; i < std::min(candidates.size(), start + chunk); ++i) {
                    nos.insert(client_nos.at(candidates[i]->client_id));
                    pids.insert(candidates[i]->packet_id);
                }
                Params p;
                const std::size_t n_nos = in_list(p, nos.begin(), nos.end());
                const std::size_t n_pids = in_list(p, pids.begin(), pids.end());
                auto result = query(
                    fmt::format("SELECT msg_id, client_no, pkt_id, topic_id, message, "
                                "confirmation_type, send_or_recv FROM {} WHERE status = 1 AND "
                                "QoS > 0 AND client_no IN ({}) AND (pkt_id IN ({}) OR "
                                "(send_or_recv = 0 AND confirmation_type IN (1, 2)))",
                                table, sql::placeholders(n_nos), sql::placeholders(n_pids)),
                    p);
                for (const auto& r : result.rows)
                    if (found.insert(r.integer(0)).second)
                        open.push_back(
                            {r.integer(0), r.integer(1), r.integer(2), r.integer(3), r.text(4),
                             r.integer(6) == 0 && (r.integer(5) == 1 || r.integer(5) == 2)});
            }
            if (open.empty()) return rows;
            std::vector<const MessageEntry*> fresh;
            for (const MessageEntry* e : rows) {
                Open* hit = nullptr;
                if (e->qos > 0) {
                    const std::int64_t no = client_nos.at(e->client_id);
                    const std::int64_t topic = topic_ids.at(e->topic);
                    const auto same = [&](const Open& o) {
                        return o.client_no == no && o.topic_id == topic && o.message == e->message;
                    };
                    for (Open& o : open)
                        if (same(o) && o.packet_id == e->packet_id) hit = &o;
                    if (!hit)
                        for (Open& o : open)
                            if (!hit && same(o) && o.resent && !o.taken) hit = &o;
                }
                if (!hit) {
                    fresh.push_back(e);
                    continue;
                }
                hit->taken = true;
                const bool written = e->status != 0;
                guarded(
                    [&] {
                        // This node's engine wrote it: the exchange is its session's now.
                        Params p{e->confirmation_type, e->status, e->send_or_recv, e->packet_id,
                                 w.broker_ip};
                        if (written) p.emplace_back(e->time);
                        p.emplace_back(hit->msg_id);
                        c.execute(fmt::format("UPDATE {} SET confirmation_type = ?, status = ?, "
                                              "send_or_recv = ?, pkt_id = ?, broker_ip = ?{} "
                                              "WHERE msg_id = ?",
                                              table, written ? ", timestamp = ?" : ""),
                                  p);
                    },
                    [&] { return describe(*e); });
                hit->packet_id = e->packet_id;
                hit->resent = false;
            }
            return fresh;
        }

        void update_acks(const char* table, const char* key,
                         const std::vector<MessageAckEntry>& entries) {
            std::vector<const MessageAckEntry*> updates, deletes;
            for (const MessageAckEntry* e : decisive_acks(entries))
                (!w.payload_to_db && e->status == status_complete ? deletes : updates).push_back(e);
            apply_rows<MessageAckEntry>(
                deletes, key_vcols.size(),
                [&](std::size_t n) {
                    return sql::delete_acked(w.dialect, table, key, key_vcols, n);
                },
                [](Params& p, const MessageAckEntry& e) {
                    p.insert(p.end(), {e.client_id, e.packet_id});
                });
            apply_rows<MessageAckEntry>(
                updates, sql::ack_params_per_row,
                [&](std::size_t n) { return sql::update_acks(w.dialect, table, n); },
                [](Params& p, const MessageAckEntry& e) {
                    p.insert(p.end(), {e.confirmation_type, e.status, e.time, e.send_or_recv,
                                       e.client_id, e.packet_id});
                });
        }
    };

    // Passing failures while they last: the event writer tries a kept step again every
    // second or so, and a full disk or a server that is away may take hours, so they are
    // logged once a minute. Shared with the queue clearing's threads.
    std::mutex failing_mutex;
    std::optional<base::Clock::time_point> failing_logged_at;  // set while failures last
    std::size_t failures_unlogged = 0;

    void passing_failure(const char* step, const datastore::db::Error& e) {
        std::lock_guard lock(failing_mutex);
        const auto now = base::clock_now();
        if (failing_logged_at && now - *failing_logged_at < std::chrono::minutes(1)) {
            ++failures_unlogged;
            return;
        }
        if (failures_unlogged > 0)
            LOGP_ERROR(
                "{} {}: {} - nothing written, kept for the next flush ({} more failed attempts "
                "since the last line)",
                name(), step, e.what(), failures_unlogged);
        else
            LOGP_ERROR("{} {}: {} - nothing written, kept for the next flush", name(), step,
                       e.what());
        failing_logged_at = now;
        failures_unlogged = 0;
    }

    void written(const char* step) {
        std::lock_guard lock(failing_mutex);
        if (!failing_logged_at) return;
        base::logger_p->info(
            "{} {}: written again after a passing failure ({} failed attempts since "
            "the last ERROR line)",
            name(), step, failures_unlogged);
        failing_logged_at.reset();
        failures_unlogged = 0;
    }

    // The batch open on this thread (write_batch, or one of write_batches' threads): its
    // connection, in one transaction, and whether that transaction was lost on the way. Each
    // thread writes one batch at a time, so the operations it calls find their batch here.
    struct OpenBatch {
        const Impl* writer;
        datastore::db::Connection& c;
        bool lost = false;
    };
    static inline thread_local OpenBatch* open_batch = nullptr;

    OpenBatch* batch() const {
        return open_batch && open_batch->writer == this ? open_batch : nullptr;
    }

    // Runs one operation in one transaction, or under a savepoint of its own in the open
    // batch. A passing failure rolls it back and answers retry; any other failure that escapes
    // the entry guards rolls it back, is logged with the entries it drops, and answers done.
    StepResult run(const char* step, const std::function<void(Op&)>& fn,
                   const std::function<std::string()>& contents) {
        if (OpenBatch* b = batch()) return run_in_batch(*b, step, fn, contents);
        try {
            datastore::Lease lease = store->lease();
            datastore::db::Connection& c = *lease;
            datastore::db::run_in_transaction(c, [&] {
                Op op{*this, c, step};
                fn(op);
            });
            written(step);
            return StepResult::done;
        } catch (const datastore::db::Error& e) {
            if (is_transient(e)) {
                passing_failure(step, e);
                return StepResult::retry;
            }
            dropped(step, e, contents);
        } catch (const std::exception& e) {
            dropped(step, e, contents);
        }
        return StepResult::dropped;
    }

    void dropped(const char* step, const std::exception& e,
                 const std::function<std::string()>& contents) {
        LOGP_ERROR("{} {}: {} - dropped: {}", name(), step, e.what(), contents ? contents() : "");
    }

    // One step of the open batch: a step that fails for good is undone alone, back to its
    // savepoint, and the batch goes on. When the savepoint cannot be set, let go or gone back
    // to, the transaction is no longer the batch's (the back end ended it): the step answers
    // retry and the batch is marked lost.
    StepResult run_in_batch(OpenBatch& b, const char* step, const std::function<void(Op&)>& fn,
                            const std::function<std::string()>& contents) {
        static constexpr const char* mark = "lumora_step";
        datastore::db::Connection& c = b.c;
        try {
            c.execute(sql::savepoint(dialect, mark));
        } catch (const datastore::db::Error& e) {
            return lost(b, step, e);
        }
        try {
            Op op{*this, c, step};
            fn(op);
            if (const std::string release = sql::release_savepoint(dialect, mark); !release.empty())
                c.execute(release);
            return StepResult::done;
        } catch (const datastore::db::Error& e) {
            if (is_transient(e)) {
                passing_failure(step, e);
                return StepResult::retry;
            }
            if (!undo_step(c, mark)) return lost(b, step, e);
            dropped(step, e, contents);
        } catch (const std::exception& e) {
            if (!undo_step(c, mark)) return lost(b, step, e);
            dropped(step, e, contents);
        }
        return StepResult::dropped;
    }

    bool undo_step(datastore::db::Connection& c, const char* mark) {
        try {
            c.execute(sql::rollback_to_savepoint(dialect, mark));
            if (const std::string release = sql::release_savepoint(dialect, mark); !release.empty())
                c.execute(release);
            return true;
        } catch (const datastore::db::Error&) {
            return false;
        }
    }

    StepResult lost(OpenBatch& b, const char* step, const std::exception& e) {
        if (!b.lost)
            base::logger_p->info(
                "{} {}: the batch's transaction was lost ({}); its steps are written "
                "one by one",
                name(), step, e.what());
        b.lost = true;
        return StepResult::retry;
    }

    StepResult write_batch(const std::function<bool(bool)>& steps) {
        std::optional<datastore::Lease> lease;
        try {
            lease.emplace(store->lease());
        } catch (const datastore::db::Error& e) {
            if (is_transient(e)) {
                passing_failure("batch", e);
                return StepResult::retry;
            }
            return steps(false) ? StepResult::done : StepResult::retry;
        }
        return write_batch_on(lease, steps);
    }

    // write_batch on a connection leased already. When the transaction is lost, the lease is
    // given back before the steps run one by one (each then leases its own, and the store may
    // lend only one); otherwise it is left as it was found, for another batch.
    StepResult write_batch_on(std::optional<datastore::Lease>& lease,
                              const std::function<bool(bool)>& steps) {
        datastore::db::Connection& c = **lease;
        const bool was_autocommit = c.autocommit();
        bool ok = false;
        OpenBatch b{this, c};
        open_batch = &b;
        struct Closing {
            ~Closing() { open_batch = nullptr; }
        } closing;
        try {
            if (was_autocommit) c.set_autocommit(false);
            ok = steps(true);
            if (ok && !b.lost) c.commit();
        } catch (const datastore::db::Error& e) {
            ok = false;
            if (is_transient(e))
                passing_failure("batch", e);
            else
                lost(b, "commit", e);
        } catch (const std::exception& e) {
            ok = false;
            lost(b, "commit", e);
        }
        open_batch = nullptr;
        try {
            if (!ok || b.lost) c.rollback();
            if (was_autocommit) c.set_autocommit(true);
        } catch (const std::exception&) {
        }
        if (b.lost) {
            lease.reset();
            return steps(false) ? StepResult::done : StepResult::retry;
        }
        if (!ok) return StepResult::retry;
        written("batch");
        return StepResult::done;
    }

    // Each batch written as write_batch writes one, on as many connections as the back end
    // takes at once and the store lends (batch i on connection i modulo their number), each
    // connection on a thread of its own. Whatever a batch's steps throw is thrown here once
    // every thread is done.
    std::vector<StepResult> write_batches(const std::vector<std::function<bool(bool)>>& batches,
                                          const Writer::WhileWriting& meanwhile) {
        std::vector<StepResult> results(batches.size(), StepResult::retry);
        const std::size_t want = std::min(batches.size(), backend->batch_connections());
        if (want <= 1) {
            for (std::size_t i = 0; i < batches.size(); ++i) results[i] = write_batch(batches[i]);
            return results;
        }
        std::vector<std::optional<datastore::Lease>> leases;
        for (std::size_t i = 0; i < want; ++i) {
            try {
                leases.emplace_back(store->lease());
            } catch (const datastore::db::Error& e) {
                if (!leases.empty()) break;  // fewer connections, each taking more batches
                if (is_transient(e)) {
                    passing_failure("batch", e);
                    return results;
                }
                for (std::size_t j = 0; j < batches.size(); ++j)
                    results[j] = batches[j](false) ? StepResult::done : StepResult::retry;
                return results;
            }
        }
        const std::size_t n = leases.size();
        std::vector<std::exception_ptr> failures(n);
        std::atomic<std::size_t> writing{n};
        const auto share = [&](std::size_t k) {
            try {
                for (std::size_t i = k; i < batches.size(); i += n)
                    results[i] =
                        leases[k] ? write_batch_on(leases[k], batches[i]) : write_batch(batches[i]);
            } catch (...) {
                failures[k] = std::current_exception();
            }
            writing.fetch_sub(1);
        };
        std::vector<std::thread> threads;
        for (std::size_t k = meanwhile ? 0 : 1; k < n; ++k) {
            try {
                threads.emplace_back(share, k);
            } catch (const std::system_error&) {
                share(k);  // no thread to be had: this share waits its turn here
            }
        }
        if (meanwhile) {
            try {
                meanwhile([&] { return writing.load() == 0; });
            } catch (...) {
                for (auto& t : threads) t.join();
                throw;
            }
        } else {
            share(0);
        }
        for (auto& t : threads) t.join();
        for (const auto& f : failures)
            if (f) std::rethrow_exception(f);
        return results;
    }
};

Writer::Writer(std::unique_ptr<Backend> backend, std::shared_ptr<datastore::Store> store,
               bool payload_to_db, std::string broker_ip)
    : dialect_(store ? store->dialect() : Dialect::sqlite) {
    if (!backend || !store) throw std::invalid_argument("a writer needs its variant and a store");
    impl_.reset(new Impl{std::move(backend), std::move(store), dialect_, payload_to_db,
                         std::move(broker_ip)});
}

std::unique_ptr<Writer> make_dbupdate(std::shared_ptr<datastore::Store> store, bool payload_to_db,
                                      const std::string& broker_ip) {
    if (!store) return nullptr;
    std::unique_ptr<Backend> variant;
    switch (store->kind()) {
        case datastore::Kind::sqlite:
            variant = dbupdate_sqlite();
            break;
        case datastore::Kind::mysql:
            variant = dbupdate_mysql();
            break;
        case datastore::Kind::postgres:
            variant = dbupdate_psql();
            break;
        case datastore::Kind::mssql:
            variant = dbupdate_mssql();
            break;
    }
    return std::make_unique<Writer>(std::move(variant), std::move(store), payload_to_db, broker_ip);
}
Writer::~Writer() = default;

std::set<std::string> Writer::monitor_broker_status(int monitor_acceptable_delay, bool* failed,
                                                    bool* was_down) {
    return persistence::monitor_broker_status(*impl_->store, *impl_->backend, impl_->broker_ip,
                                              monitor_acceptable_delay, failed, was_down);
}

std::int64_t Writer::restore_connected_clients(const std::vector<std::string>& client_ids) {
    return persistence::restore_connected_clients(*impl_->store, impl_->broker_ip, client_ids);
}

const char* Writer::name() const {
    return impl_->name();
}

bool Writer::payload_to_db() const {
    return impl_->payload_to_db;
}

StepResult Writer::write_batch(const std::function<bool(bool one_transaction)>& steps) {
    return impl_->write_batch(steps);
}

std::size_t Writer::batch_connections() const {
    return std::max<std::size_t>(1, impl_->backend->batch_connections());
}

std::vector<StepResult> Writer::write_batches(
    const std::vector<std::function<bool(bool one_transaction)>>& batches,
    const WhileWriting& meanwhile) {
    return impl_->write_batches(batches, meanwhile);
}

StepResult Writer::clean_session_from_db(const std::vector<SessionEntry>& entries) {
    return impl_->run(
        "clean_session_from_db",
        [&](Impl::Op& op) { op.clear_sessions(client_ids(entries), true); },
        [&] { return describe_all(entries); });
}

StepResult Writer::setconnclientmap(const std::vector<ClientEntry>& entries) {
    return impl_->run(
        "setconnclientmap", [&](Impl::Op& op) { op.upsert_clients(entries); },
        [&] { return describe_all(entries); });
}

StepResult Writer::setwillmap(const std::vector<ClientEntry>& clients,
                              const std::vector<WillEntry>& wills) {
    return impl_->run(
        "setwillmap",
        [&](Impl::Op& op) {
            op.upsert_clients(clients);
            std::set<std::string> topics;
            for (const auto& e : wills) topics.insert(e.topic);
            auto client_nos = op.clients(client_ids(wills));
            auto topic_ids = op.topics(topics);
            static const sql::Upsert u{
                "will_details",
                {"client_no", "will_topic_id", "will_msg", "will_QoS", "will_retain", "properties"},
                {"client_no"},
                {"will_topic_id", "will_msg", "will_QoS", "will_retain", "properties"},
                {}};
            const std::string text = sql::upsert(dialect_, u);
            // The will is stored, not yet published: a retained will becomes its topic's
            // retained message only when the engine reports its publication
            // (setretainedwill), which a will delay or a resumed session may never bring.
            for (const auto& e : wills) {
                if (!client_nos.count(e.client_id) || !topic_ids.count(e.topic)) {
                    op.refuse("no client row or topic for this will", describe(e));
                    continue;
                }
                op.guarded(
                    [&] {
                        op.c.execute(text, {client_nos.at(e.client_id), topic_ids.at(e.topic),
                                            e.message, e.qos, e.retain, e.properties});
                    },
                    [&] { return describe(e); });
            }
        },
        [&] { return describe_all(clients) + " " + describe_all(wills); });
}

StepResult Writer::setsubmap(const std::vector<SubscriptionEntry>& subs,
                             const std::vector<SubUnsubLogEntry>& log) {
    return impl_->run(
        "setsubmap",
        [&](Impl::Op& op) {
            std::set<std::string> topics, ids;
            for (const auto& e : subs) topics.insert(e.topic), ids.insert(e.client_id);
            for (const auto& e : log) topics.insert(e.topic), ids.insert(e.client_id);
            auto topic_ids = op.topics(topics);
            auto client_nos = op.clients(ids);
            static const sql::Upsert u{
                "active_subscriptions",
                {"client_no", "topic_id", "QoS", "properties", "timestamp", "sub_options"},
                {"client_no", "topic_id"},
                {"QoS", "properties", "timestamp", "sub_options"},
                {}};
            const std::string upsert = sql::upsert(dialect_, u);
            // In arrival order, so the stored state follows the last event of each
            // (client, topic filter): a subscription sets the row, an unsubscribe removes it.
            for (const auto& e : subs) {
                if (!client_nos.count(e.client_id) || !topic_ids.count(e.topic)) {
                    op.refuse("no client row or topic for this subscription", describe(e));
                    continue;
                }
                const std::int64_t cno = client_nos.at(e.client_id), tid = topic_ids.at(e.topic);
                op.guarded(
                    [&] {
                        if (e.unsubscribe)
                            op.c.execute(
                                "DELETE FROM active_subscriptions WHERE client_no = ? AND topic_id "
                                "= ?",
                                {cno, tid});
                        else
                            op.c.execute(upsert,
                                         {cno, tid, e.qos, e.properties, e.time, e.options});
                    },
                    [&] { return describe(e); });
            }
            std::vector<const SubUnsubLogEntry*> rows;
            for (const auto& e : log) {
                if (!client_nos.count(e.client_id) || !topic_ids.count(e.topic))
                    op.refuse("no client row or topic for this log entry", describe(e));
                else
                    rows.push_back(&e);
            }
            op.apply_rows<SubUnsubLogEntry>(
                rows, sublog_cols.size(),
                [&](std::size_t n) { return sql::insert_rows("sub_unsub_log", sublog_cols, n); },
                [&](Params& p, const SubUnsubLogEntry& e) {
                    p.insert(p.end(),
                             {e.packet_id, client_nos.at(e.client_id), topic_ids.at(e.topic), e.qos,
                              e.packet_kind, e.confirmation_type, e.time});
                });
        },
        [&] { return describe_all(subs) + " " + describe_all(log); });
}

StepResult Writer::setrecvmap(const std::vector<MessageEntry>& entries) {
    return impl_->run(
        "setrecvmap", [&](Impl::Op& op) { op.insert_messages("received_messages", entries, true); },
        [&] { return describe_all(entries); });
}

StepResult Writer::setretainedwill(const std::vector<RetainedWillEntry>& entries) {
    return impl_->run(
        "setretainedwill",
        [&](Impl::Op& op) {
            std::set<std::string> names;
            for (const auto& e : entries) names.insert(e.topic);
            auto topic_ids = op.topics(names);
            // In publication order, so the last will of a topic stands.
            for (const auto& e : entries) {
                if (!topic_ids.count(e.topic)) {
                    op.refuse("no topic for this retained will", describe(e));
                    continue;
                }
                op.upsert_retained(topic_ids.at(e.topic), e.message, e.qos, Value(), e.time);
            }
        },
        [&] { return describe_all(entries); });
}

StepResult Writer::setsentmap(const std::vector<MessageEntry>& entries) {
    return impl_->run(
        "setsentmap", [&](Impl::Op& op) { op.insert_messages("sent_messages", entries, false); },
        [&] { return describe_all(entries); });
}

StepResult Writer::setupdaterecv(const std::vector<MessageAckEntry>& entries) {
    return impl_->run(
        "setupdaterecv",
        [&](Impl::Op& op) { op.update_acks("received_messages", "msg_id", entries); },
        [&] { return describe_all(entries); });
}

StepResult Writer::setupdatesend(const std::vector<MessageAckEntry>& entries) {
    return impl_->run(
        "setupdatesend", [&](Impl::Op& op) { op.update_acks("sent_messages", "msg_id", entries); },
        [&] { return describe_all(entries); });
}

StepResult Writer::setupdatesubunsublog(const std::vector<SubUnsubAckEntry>& entries) {
    return impl_->run(
        "setupdatesubunsublog",
        [&](Impl::Op& op) {
            // Every row of one (client, packet id) ends with the last acknowledgement's values.
            std::map<std::pair<std::string, std::int64_t>, const SubUnsubAckEntry*> last;
            std::vector<std::pair<std::string, std::int64_t>> order;
            for (const auto& e : entries) {
                auto k = std::make_pair(e.client_id, e.packet_id);
                if (!last.count(k)) order.push_back(k);
                last[k] = &e;
            }
            std::vector<const SubUnsubAckEntry*> rows;
            for (const auto& k : order) rows.push_back(last[k]);
            op.apply_rows<SubUnsubAckEntry>(
                rows, sub_ack_vcols.size(),
                [&](std::size_t n) {
                    return sql::update_by_client_packet(
                        dialect_, "sub_unsub_log",
                        {{"confirmation_type", "ct"}, {"timestamp", "ts"}}, sub_ack_vcols, n, "");
                },
                [](Params& p, const SubUnsubAckEntry& e) {
                    p.insert(p.end(), {e.confirmation_type, e.time, e.client_id, e.packet_id});
                });
        },
        [&] { return describe_all(entries); });
}

StepResult Writer::setdisconnclientmap(const std::vector<SessionEntry>& entries) {
    return impl_->run(
        "setdisconnclientmap",
        [&](Impl::Op& op) {
            for (const auto& e : entries)
                op.disconnect(e.state, e.time, std::nullopt, e.client_id, describe(e));
        },
        [&] { return describe_all(entries); });
}

StepResult Writer::setdisconn_cleanmap(const std::vector<SessionEntry>& entries) {
    return impl_->run(
        "setdisconn_cleanmap",
        [&](Impl::Op& op) {
            for (const auto& e : entries)
                op.disconnect(e.state, e.time, std::nullopt, e.client_id, describe(e));
            op.clear_sessions(client_ids(entries), true);
        },
        [&] { return describe_all(entries); });
}

StepResult Writer::setdisconnclientv5map(const std::vector<DisconnectV5Entry>& entries) {
    return impl_->run(
        "setdisconnclientv5map", [&](Impl::Op& op) { op.disconnect_v5(entries); },
        [&] { return describe_all(entries); });
}

StepResult Writer::setcleansessionv5map(const std::vector<DisconnectV5Entry>& entries) {
    return impl_->run(
        "setcleansessionv5map",
        [&](Impl::Op& op) {
            op.disconnect_v5(entries);
            op.clear_sessions(client_ids(entries), false);
        },
        [&] { return describe_all(entries); });
}

StepResult Writer::setqverrzt(const std::vector<ErrorEntry>& entries) {
    return impl_->run(
        "setqverrzt",
        [&](Impl::Op& op) {
            std::vector<const ErrorEntry*> rows;
            for (const auto& e : entries) rows.push_back(&e);
            op.apply_rows<ErrorEntry>(
                rows, error_cols.size(),
                [&](std::size_t n) { return sql::insert_rows("error_lists", error_cols, n); },
                [](Params& p, const ErrorEntry& e) {
                    p.insert(p.end(), {e.code, e.client_id, e.time_s, e.ip, e.details});
                });
        },
        [&] { return describe_all(entries); });
}

bool Writer::cleanmsgqueue(const std::string& client_id) {
    bool cleared = false;
    const StepResult r = impl_->run(
        "cleanmsgqueue",
        [&](Impl::Op& op) {
            cleared = false;
            auto found = op.query(
                "SELECT client_no FROM customer_x_clients WHERE client_id = ? "
                "AND connect_status <> 2 AND clean_session = 0",
                {client_id});
            if (found.rows.empty()) return;
            const std::int64_t cno = found.rows[0].integer(0);
            // Every pending exchange of the client, received and sent, is set aside, as a
            // session clean-up does: no delivery loop takes a row with status 9 up again, where
            // a changed step would be read as a packet still to send (a PUBREL, a PUBACK).
            op.c.execute(
                "UPDATE received_messages SET status = 9 WHERE client_no = ? AND status NOT IN (2, "
                "9)",
                {cno});
            op.c.execute(
                "UPDATE sent_messages SET status = 9 WHERE client_no = ? AND status NOT IN (2, 9)",
                {cno});
            cleared = true;
        },
        [&] { return fmt::format("(client '{}')", client_id); });
    return r == StepResult::done && cleared;
}

}  // namespace persistence

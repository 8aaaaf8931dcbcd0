// MQTT credentials and topic access rules. The inter-broker credential (id 1) carries every
// cluster link and its "#" rule: these queries list it nowhere and never change or remove it,
// since the handlers would push such a change into the engine and to every peer.
#include <stdexcept>

#include "base/clock.h"
#include "base/logging.h"
#include "base/text.h"
#include "console_queries/backend.h"
#include "console_queries/json_text.h"
#include "console_queries/queries.h"
#include "console_queries/shared.h"

namespace console_queries {

namespace {

// The inter-broker credential's auth_id. Each guard below compares against it, and the list
// queries' "auth_id > 1" filters leave it out by the same number.
constexpr std::int64_t inter_broker_id = 1;

// The next code point of UTF-8 text at `i`, or U+FFFD for a byte that starts none.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // The lambda reads byte k as unsigned, so the masks and comparisons below see 0x80–0xFF rather
    // than negative chars.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    std::uint32_t cp = 0, min = 0;
    // The lead byte alone sets the length: 0xxxxxxx is ASCII, 110xxxxx takes one more byte,
    // 1110xxxx two, 11110xxx three. A stray continuation byte or 0xF8–0xFF becomes U+FFFD.
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // Each continuation byte must exist and match 10xxxxxx, and it adds six bits. For example, C3
    // A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k <= n; ++k) {
        if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) {
            // Only the lead byte is consumed on failure, so the byte that broke the sequence is
            // decoded afresh on the next call instead of being swallowed.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // This rejects overlong forms (C0 80 yields 0, below the minimum 0x80), values beyond U+10FFFF
    // and UTF-16 surrogate values, consuming one byte for each.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += n + 1;
    return cp;
}

void append_u_escape(std::string& out, std::uint32_t unit) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// The stored access flag (0 or 1 whatever the column type gives back), or nullopt.
std::optional<int> access_flag(const datastore::db::Value& v) {
    switch (v.kind()) {
        case datastore::db::Value::Kind::integer:
        case datastore::db::Value::Kind::real: {
            const double d = v.as_real();
            // Integer columns are read through as_real too, so only exactly 0 or 1 pass. A stored
            // 2 or 0.5 gives nullopt.
            if (d == 0 || d == 1) return static_cast<int>(d);
            return std::nullopt;
        }
        case datastore::db::Value::Kind::text: {
            // The text is lowered first, so "TRUE", "T" or "False" are also accepted.
            const std::string t = base::lower(v.as_text());
            if (t == "0" || t == "f" || t == "false") return 0;
            if (t == "1" || t == "t" || t == "true") return 1;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

const char* access_word(const datastore::db::Value& v) {
    const auto flag = access_flag(v);
    // Any other stored value throws, which aborts the callback this is called from.
    if (!flag) throw std::invalid_argument("Stored access is neither 0 nor 1: " + v.as_text());
    return *flag ? "allow" : "deny";
}

// The credential ids whose user name equals `username` by the back end's own equality.
std::vector<std::int64_t> credential_ids(datastore::db::Connection& c,
                                         const std::string& username) {
    std::vector<std::int64_t> ids;
    for (const auto& row :
         c.query("SELECT auth_id FROM authentication_details WHERE customer_username = ?",
                 {username})
             .rows)
        ids.push_back(row.integer(0));
    return ids;
}

bool names_inter_broker(const std::vector<std::int64_t>& ids) {
    for (auto id : ids)
        if (id == inter_broker_id) return true;
    return false;
}

void log_refusal(const char* what) {
    base::logger_p->warn("Refused: {} the inter-broker credential", what);
}

}  // namespace

// Builds the JSON array text stored in the clients column. A missing list becomes the single
// wildcard ["*"], while an empty list gives [].
std::string pattern_list_text(const std::optional<std::vector<std::string>>& patterns) {
    if (!patterns) return R"(["*"])";
    std::string out = "[";
    for (std::size_t p = 0; p < patterns->size(); ++p) {
        if (p) out += ", ";
        out += '"';
        const std::string& s = (*patterns)[p];
        for (std::size_t i = 0; i < s.size();) {
            const std::uint32_t cp = next_code_point(s, i);
            switch (cp) {
                case '"':
                    out += "\\\"";
                    continue;
                case '\\':
                    out += "\\\\";
                    continue;
                case '\n':
                    out += "\\n";
                    continue;
                case '\r':
                    out += "\\r";
                    continue;
                case '\t':
                    out += "\\t";
                    continue;
                case '\b':
                    out += "\\b";
                    continue;
                case '\f':
                    out += "\\f";
                    continue;
                default:
                    break;
            }
            if (cp >= 0x20 && cp < 0x7F) {
                out += static_cast<char>(cp);
            } else if (cp < 0x10000) {
                append_u_escape(out, cp);
            } else {
                const std::uint32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            }
        }
        out += '"';
    }
    return out + "]";
}

// ---- credentials ----

std::string Queries::add_auth(const std::string& username, const std::string& password,
                              const std::optional<std::vector<std::string>>& patterns) {
    // The answer stays "Failed" unless the insert ran. A lambda that returns early and a failed
    // run both leave it unchanged.
    ordered_json r{{"status", "Failed"}};
    bool added = false;
    run(*backend_, *store_, Op::credential_write, [&](datastore::db::Connection& c) {
        // The duplicate test runs before the emptiness test, so a name matching a stored row, even
        // under the back end's looser equality, reports "Auth Key Already Found".
        if (!credential_ids(c, username).empty()) {
            r["status-reason"] = "Auth Key Already Found";
            return;
        }
        if (username.empty() || password.empty()) {
            r["status-reason"] = "Invalid parameter";
            return;
        }
        c.execute(
            "INSERT INTO authentication_details (customer_username, customer_password, clients)"
            " VALUES (?, ?, ?)",
            {username, password, pattern_list_text(patterns)});
        added = true;
    });
    // Only the flag, set after the INSERT, decides success; run's own result is not consulted.
    if (added) {
        r["status"] = "Success";
        r["auth_key"] = username;
    }
    return dump(r);
}

std::string Queries::update_auth(const std::string& username, const std::string& password,
                                 const std::optional<std::vector<std::string>>& patterns) {
    ordered_json r{{"status", "Failed"}};
    // Empty arguments are rejected before any database work.
    if (username.empty() || password.empty()) {
        r["status-reason"] = "Invalid parameter";
        return dump(r);
    }
    bool updated = false;
    run(*backend_, *store_, Op::credential_write, [&](datastore::db::Connection& c) {
        // The refusal comes before the UPDATE, so the inter-broker row's pattern list is never
        // rewritten.
        if (names_inter_broker(credential_ids(c, username))) {
            log_refusal("update of");
            r["status-reason"] = "Invalid parameter";
            return;
        }
        // Only the clients column is written, on every row whose name equals username by the back
        // end's equality.
        c.execute("UPDATE authentication_details SET clients = ? WHERE customer_username = ?",
                  {pattern_list_text(patterns), username});
        updated = true;
    });
    if (updated) {
        r["status"] = "Success";
        r["auth_key"] = username;
    }
    return dump(r);
}

// The argument is ignored: each call lists every credential.
std::string Queries::get_auth(std::int64_t) {
    ordered_json r{{"status", "Failed"}, {"auth", ordered_json::array()}};
    ordered_json list = ordered_json::array();
    const bool ok = run(*backend_, *store_, Op::credentials, [&](datastore::db::Connection& c) {
        // The "auth_id > 1" filter leaves out the inter-broker credential. The password column is
        // not read; the list shows a fixed mask instead.
        for (const auto& row : c.query("SELECT customer_username, clients, auth_id FROM"
                                       " authentication_details WHERE auth_id > 1 ORDER BY auth_id")
                                   .rows)
            list.push_back({{"username", row.text(0)},
                            {"password", "*****"},
                            {"clients", row.text(1)},
                            {"id", row.integer(2)}});
    });
    if (ok) {
        r["status"] = "Success";
        r["auth"] = std::move(list);
    }
    return dump(r);
}

std::string Queries::get_authfordelete(const std::string& auth_id) {
    ordered_json r{{"status", "Failed"}, {"auth", ordered_json::array()}};
    // The text is parsed once and checked before any query, so asking for the inter-broker id
    // costs no database access.
    const auto id = whole_number(auth_id);
    if (id && *id == inter_broker_id) {
        log_refusal("removal of");
        return dump(r);
    }
    ordered_json list = ordered_json::array();
    const bool ok = run(*backend_, *store_, Op::credentials, [&](datastore::db::Connection& c) {
        if (!id) return;  // compared as an integer: no row has it
        for (const auto& row : c.query("SELECT customer_username, customer_password FROM"
                                       " authentication_details WHERE auth_id = ?",
                                       {*id})
                                   .rows)
            list.push_back({{"username", row.text(0)}, {"password", row.text(1)}});
    });
    // An id that is not a whole number, or matches no row, still answers Success with an empty
    // list.
    if (ok) {
        r["status"] = "Success";
        r["auth"] = std::move(list);
    }
    return dump(r);
}

std::string Queries::remove_auth(const std::string& auth_id) {
    ordered_json r{{"status", "Failed"}};
    bool removed = false;
    run(*backend_, *store_, Op::credentials, [&](datastore::db::Connection& c) {
        // With at most one stored credential nothing is removed, and the answer is "Failed" with
        // no reason. For example, a store holding only the inter-broker row stops here for any id.
        if (c.query("SELECT COUNT(*) FROM authentication_details").rows.at(0).integer(0) <= 1)
            return;
        const auto id = whole_number(auth_id);
        if (id && *id == inter_broker_id) {
            log_refusal("removal of");
            r["status-reason"] = "Invalid parameter";
            return;
        }
        // Both a non-numeric id and an id with no row report "Auth key not found".
        if (!id || c.query("SELECT auth_id FROM authentication_details WHERE auth_id = ?", {*id})
                       .rows.empty()) {
            r["status-reason"] = "Auth key not found";
            return;
        }
        c.execute("DELETE FROM authentication_details WHERE auth_id = ?", {*id});
        removed = true;
    });
    if (removed) r["status"] = "Success";
    return dump(r);
}

// ---- topic access rules ----

std::string Queries::getACL(const std::string& client_id, const std::string& username) {
    ordered_json out = ordered_json::array();
    run(*backend_, *store_, Op::acl, [&](datastore::db::Connection& c) {
        const std::string columns =
            "a.publish_access, a.publish_topics, a.subscribe_access, a.subscribe_topics,"
            " a.timestamp";
        std::string sql, member;
        datastore::db::Params p;
        // With a wildcard, each entry is named from column 0 of its row. Otherwise every entry
        // echoes the argument that selected it.
        bool named_by_row = false;
        // The selectors are tried in order: client "*" (every client's rule), one client id, user
        // "*" (every credential's rule except auth_id 1 and below), then one user name. A
        // non-empty client_id always takes precedence over username.
        if (client_id == "*") {
            sql = "SELECT c.client_id, " + columns +
                  " FROM topic_acl a JOIN customer_x_clients c ON a.client_no = c.client_no";
            member = "device_id";
            named_by_row = true;
        } else if (!client_id.empty()) {
            sql = "SELECT c.client_id, " + columns +
                  " FROM topic_acl a JOIN customer_x_clients c ON a.client_no = c.client_no"
                  " WHERE c.client_id = ?";
            p.emplace_back(client_id);
            member = "device_id";
        } else if (username == "*") {
            sql = "SELECT d.customer_username, " + columns +
                  " FROM topic_acl a JOIN authentication_details d ON a.auth_id = d.auth_id"
                  " WHERE d.auth_id > 1";
            member = "username";
            named_by_row = true;
        } else if (!username.empty()) {
            sql = "SELECT d.customer_username, " + columns +
                  " FROM topic_acl a JOIN authentication_details d ON a.auth_id = d.auth_id"
                  " WHERE d.customer_username = ?";
            p.emplace_back(username);
            member = "username";
        } else {
            throw std::invalid_argument("Neither a client id nor a user name given");
        }
        // Column 0 is the name, and 1–5 follow the columns string in order. Ordering by a.id gives
        // a stable listing.
        for (const auto& row : c.query(sql + " ORDER BY a.id", p).rows)
            out.push_back(
                {{member, named_by_row ? row.text(0) : (client_id.empty() ? username : client_id)},
                 {"publish_access", access_word(row.value(1))},
                 {"publish_topics", row.text(2)},
                 {"subscribe_access", access_word(row.value(3))},
                 {"subscribe_topics", row.text(4)},
                 {"timestamp", row.integer(5)}});
    });
    return dump(out);
}

// Creates or replaces the single access rule of one client or one credential. The run result, the
// refusal flag and a thrown error select among three fixed answers.
std::string Queries::setACL(const std::string& username, const std::string& client_id,
                            std::int64_t publish_access, const std::string& publish_topics,
                            std::int64_t subscribe_access, const std::string& subscribe_topics) {
    bool refused = false;
    const bool ok = run(*backend_, *store_, Op::acl, [&](datastore::db::Connection& c) {
        const char* key_column;
        std::int64_t key = 0;
        // The client id takes precedence. The first matching client row's client_no keys the rule,
        // and an unknown client throws.
        if (!client_id.empty()) {
            key_column = "client_no";
            const auto rows =
                c.query("SELECT client_no FROM customer_x_clients WHERE client_id = ?", {client_id})
                    .rows;
            if (rows.empty()) throw std::invalid_argument("No client " + client_id.substr(0, 80));
            key = rows[0].integer(0);
        } else if (!username.empty()) {
            key_column = "auth_id";
            const auto ids = credential_ids(c, username);
            // The refusal is checked before the existence test, so the inter-broker name always
            // gets the refusal answer.
            if (names_inter_broker(ids)) {
                log_refusal("access rule change of");
                refused = true;
                return;
            }
            if (ids.empty()) throw std::invalid_argument("No credential " + username.substr(0, 80));
            // When several credentials match under the back end's equality, the first id returned
            // keys the rule.
            key = ids[0];
        } else {
            throw std::invalid_argument("Neither a client id nor a user name given");
        }
        // Access values are checked only after the key is resolved, so an unknown client or user
        // reports that error even when the access value is also out of range.
        for (auto access : {publish_access, subscribe_access})
            if (access != 0 && access != 1)
                throw std::invalid_argument("Access is neither 0 nor 1: " + std::to_string(access));
        // key_column is always one of two literals, so only those names are ever joined into the
        // SQL text.
        const std::string column(key_column);
        const std::int64_t now = base::epoch_s();
        // One rule per key: an existing row is updated in place, otherwise one is inserted. Both
        // paths stamp the current epoch seconds.
        if (c.query("SELECT id FROM topic_acl WHERE " + column + " = ?", {key}).rows.empty())
            c.execute(
                "INSERT INTO topic_acl (" + column +
                    ", publish_access, publish_topics, subscribe_access, subscribe_topics,"
                    " timestamp) VALUES (?, ?, ?, ?, ?, ?)",
                {key, publish_access, publish_topics, subscribe_access, subscribe_topics, now});
        else
            c.execute(
                "UPDATE topic_acl SET publish_access = ?, publish_topics = ?,"
                " subscribe_access = ?, subscribe_topics = ?, timestamp = ? WHERE " +
                    column + " = ?",
                {publish_access, publish_topics, subscribe_access, subscribe_topics, now, key});
    });
    // A refusal, a success and a failure each return a different fixed status and reason.
    if (refused) return R"({"status":"fail","reason":"Internal Error"})";
    return ok ? R"({"status":"success","reason":"Updated ACL"})"
              : R"({"status":"failed","reason":"Internal Server Error"})";
}

std::string Queries::deleteACL(const std::string& client_id, const std::string& username) {
    bool refused = false;
    const bool ok = run(*backend_, *store_, Op::acl, [&](datastore::db::Connection& c) {
        if (!client_id.empty()) {
            // An unknown client matches nothing in the subquery, so nothing is deleted and the
            // answer is still success.
            c.execute(
                "DELETE FROM topic_acl WHERE client_no IN"
                " (SELECT client_no FROM customer_x_clients WHERE client_id = ?)",
                {client_id});
        } else if (!username.empty()) {
            const auto ids = credential_ids(c, username);
            if (names_inter_broker(ids)) {
                log_refusal("access rule removal of");
                refused = true;
                return;
            }
            // The rules of every credential whose name matches are deleted, one statement per id.
            for (auto id : ids) c.execute("DELETE FROM topic_acl WHERE auth_id = ?", {id});
        } else {
            throw std::invalid_argument("Neither a client id nor a user name given");
        }
    });
    // A refusal gets the same answer as a failed run.
    return ok && !refused ? R"({"status":"success","reason":"Deleted ACL"})"
                          : R"({"status":"fail","reason":"Internal Error"})";
}

std::string Queries::GetDeviceListWithoutACL() {
    ordered_json out = ordered_json::array();
    const bool ok = run(*backend_, *store_, Op::acl_devices, [&](datastore::db::Connection& c) {
        // This lists the real clients that have no access rule row, in client_no order.
        for (const auto& row : c.query(std::string("SELECT c.client_id FROM customer_x_clients c"
                                                   " WHERE ") +
                                       real_clients +
                                       " AND NOT EXISTS (SELECT 1 FROM topic_acl a WHERE"
                                       " a.client_no = c.client_no) ORDER BY c.client_no")
                                   .rows)
            out.push_back(row.text(0));
    });
    // A failure part way through may leave some ids in out; resetting it answers an empty list
    // instead.
    if (!ok) out = ordered_json::array();
    return dump(out);
}

}  // namespace console_queries

// The console login rows and the broker settings mirror.
#include "console_queries/backend.h"
#include "console_queries/queries.h"
#include "console_queries/shared.h"
#include "datastore/stored_password.h"

namespace console_queries {

// If run reports failure, any rows already pushed are dropped, so the caller gets either every row
// or an empty list.
std::vector<LoginPair> Queries::getLoginCredentials() {
    std::vector<LoginPair> out;
    const bool ok = run(*backend_, *store_, Op::login_read, [&](datastore::db::Connection& c) {
        for (const auto& row :
             c.query("SELECT login_username, login_password FROM login_details").rows)
            out.push_back({row.text(0), row.text(1)});
    });
    if (!ok) out.clear();
    return out;
}

int Queries::changeLoginPassword(const std::string& username, const std::string& current,
                                 const std::string& new_password) {
    // Only the built-in login has rows to change; the session's own login is the one changed,
    // and only after its own stored password verified the current one.
    if (options_.web_authentication != "default" || new_password.empty() || username.empty())
        return 0;
    // Stays 0 unless every check below passes and the update touches exactly one row.
    int changed = 0;
    run(*backend_, *store_, Op::login_change, [&](datastore::db::Connection& c) {
        auto rows =
            c.query("SELECT login_id, login_password FROM login_details WHERE login_username = ?",
                    {username});
        // The name must match exactly one row. No row, several rows, or a current password that
        // does not check against the stored form all leave the answer at 0.
        if (rows.rows.size() != 1 ||
            !datastore::stored_password::check(current, rows.rows[0].text(1)))
            return;
        // The new password is stored in its made form, and the row is updated by its login_id, not
        // by the name.
        const std::int64_t n =
            c.execute("UPDATE login_details SET login_password = ? WHERE login_id = ?",
                      {datastore::stored_password::make(new_password), rows.rows[0].integer(0)});
        // Any row count other than 1 reports 0.
        changed = n == 1 ? 1 : 0;
    });
    return changed;
}

// An absent or empty name reads every setting; any other name reads only the rows whose conf
// equals it.
std::vector<std::pair<std::string, std::string>> Queries::get_broker_conf(
    const std::optional<std::string>& name) {
    std::vector<std::pair<std::string, std::string>> out;
    run(*backend_, *store_, Op::conf_read, [&](datastore::db::Connection& c) {
        const bool one = name && !name->empty();
        datastore::db::Params p;
        if (one) p.emplace_back(*name);
        for (const auto& row : c.query(std::string("SELECT conf, value FROM broker_conf") +
                                           (one ? " WHERE conf = ?" : ""),
                                       p)
                                   .rows)
            out.emplace_back(row.text(0), row.text(1));
    });
    return out;
}

// Empty names and values are refused. The answer is run's result, not the UPDATE's row count, so a
// name with no row is not told apart from a change.
bool Queries::set_broker_conf(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return false;
    return run(*backend_, *store_, Op::conf_write, [&](datastore::db::Connection& c) {
        c.execute("UPDATE broker_conf SET value = ? WHERE conf = ?", {value, name});
    });
}

}  // namespace console_queries

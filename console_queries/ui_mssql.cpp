// ui_mssql: the console queries on SQL Server (the process's one connection, under its lock for
// the whole operation). Row limits as TOP and OFFSET/FETCH; ties broken by the row numbers.
#include "console_queries/backend.h"

namespace console_queries {
namespace {

// The SQL Server back end builds its row-limit text from the dialect given at construction. Only
// Dialect::mssql uses the mssql_* forms; any other dialect falls back to Backend's forms.
class MssqlBackend final : public Backend {
public:
    explicit MssqlBackend(datastore::db::Dialect dialect) : dialect_(dialect) {}
    const char* module_name() const override { return "ui_mssql"; }
    // Failures of the topic page are not logged, dashboard_30 failures are logged with their line,
    // and every other operation is logged in the plain form.
    LogForm log_form(Op op) const override {
        if (op == Op::topic_page) return LogForm::none;
        return op == Op::dashboard_30 ? LogForm::with_line : LogForm::plain;
    }
    std::string first_rows(std::string_view rest, std::string_view order, int n) const override {
        return dialect_ == datastore::db::Dialect::mssql ? mssql_first_rows(rest, order, n)
                                                         : Backend::first_rows(rest, order, n);
    }
    std::string page_rows(std::string_view rest, std::string_view order) const override {
        return dialect_ == datastore::db::Dialect::mssql ? mssql_page_rows(rest, order)
                                                         : Backend::page_rows(rest, order);
    }
    std::string bound_rows(std::string_view rest, std::string_view order) const override {
        return dialect_ == datastore::db::Dialect::mssql ? mssql_bound_rows(rest, order)
                                                         : Backend::bound_rows(rest, order);
    }
    // The number of newest payloads latest_values reads for each device and topic.
    int latest_values() const override { return 5; }
    std::string_view published_topics_order() const override { return " ORDER BY c.device_name"; }
    bool published_topics_one_per_topic() const override { return false; }
    // These tie-breaks are appended to each list's ORDER BY. Rows with equal sort keys then keep
    // one fixed order by their row numbers, so consecutive pages neither repeat nor skip a row.
    std::string_view device_list_tie() const override { return ", c.client_no ASC"; }
    std::string_view received_tie() const override { return ", m.msg_id ASC"; }
    std::string_view error_log_tie() const override { return ", err_id ASC"; }

private:
    datastore::db::Dialect dialect_;
};

}  // namespace

// Factory for this back end; the caller owns the result.
std::unique_ptr<Backend> ui_mssql(datastore::db::Dialect dialect) {
    return std::make_unique<MssqlBackend>(dialect);
}

}  // namespace console_queries

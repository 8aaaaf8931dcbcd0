// ui_mssql: the console queries on SQL Server. The process's one connection, under its lock
// for the whole operation (its rows are read before the lock goes), the configured database
// selected first. Row limits as TOP and OFFSET/FETCH; ties broken by the row numbers.
#include "backend.h"
#include "queries.h"

namespace console_queries {
namespace {

class MssqlBackend final : public Backend {
public:
    MssqlBackend(std::shared_ptr<db::Connection> conn, std::shared_ptr<std::mutex> lock,
                 std::string database, db::Dialect dialect)
        : conn_(std::move(conn)),
          lock_(std::move(lock)),
          dialect_(dialect),
          use_(database.empty() ? "" : "use " + db::quote_identifier(dialect, database)) {}
    const char* module_name() const override { return "ui_mssql"; }
    db::Dialect dialect() const override { return dialect_; }
    std::unique_ptr<Hold> hold() override {
        auto h = std::make_unique<LockedHold>(std::unique_lock(*lock_), *conn_);
        if (!use_.empty()) conn_->execute(use_);
        return h;
    }
    std::string first_rows(std::string_view rest, std::string_view order, int n) const override {
        return dialect_ == db::Dialect::mssql ? mssql_first_rows(rest, order, n)
                                              : Backend::first_rows(rest, order, n);
    }
    std::string page_rows(std::string_view rest, std::string_view order) const override {
        return dialect_ == db::Dialect::mssql ? mssql_page_rows(rest, order)
                                              : Backend::page_rows(rest, order);
    }
    LogForm log_form(Op op) const override {
        if (op == Op::topic_page) return LogForm::none;
        return op == Op::dashboard_30 ? LogForm::with_line : LogForm::plain;
    }
    std::string_view published_topics_order() const override { return " ORDER BY c.device_name"; }
    bool published_topics_one_per_topic() const override { return false; }
    std::string_view device_list_tie() const override { return ", c.client_no ASC"; }
    std::string_view received_tie() const override { return ", m.msg_id ASC"; }
    std::string_view error_log_tie() const override { return ", err_id ASC"; }

private:
    std::shared_ptr<db::Connection> conn_;
    std::shared_ptr<std::mutex> lock_;
    db::Dialect dialect_;
    std::string use_;
};

}  // namespace

std::unique_ptr<Queries> ui_mssql(std::shared_ptr<db::Connection> connection,
                                  std::shared_ptr<std::mutex> lock, std::string database,
                                  db::Dialect dialect, Options options) {
    return std::make_unique<Queries>(
        std::make_unique<MssqlBackend>(std::move(connection), std::move(lock), std::move(database),
                                       dialect),
        std::move(options));
}

}  // namespace console_queries

// SQL Server connection rules: the process has one connection (autocommit), and every user
// holds its lock from its first statement until its rows are read. A lease takes the lock and
// selects the configured database (another user of the connection may have selected another);
// when the selection fails the lock is let go at once.
#include "datastore/store.h"

namespace datastore::detail {
namespace {

class MssqlRules final : public ConnectionRules {
public:
    MssqlRules(std::shared_ptr<db::Connection> connection, std::shared_ptr<std::mutex> lock,
               const std::string& database, db::Dialect dialect)
        : cnxn_(std::move(connection)),
          lock_(lock ? std::move(lock) : std::make_shared<std::mutex>()),
          use_(database.empty() ? std::string()
                                : "use " + db::quote_identifier(dialect, database)) {}

    Lease lease() override {
        std::unique_lock held(*lock_);
        if (!use_.empty()) cnxn_->execute(use_);
        return Lease(*cnxn_, std::move(held));
    }

    ExtensionHandle extension_handle() override { return {nullptr, cnxn_, lock_}; }

private:
    std::shared_ptr<db::Connection> cnxn_;
    std::shared_ptr<std::mutex> lock_;
    std::string use_;
};

}  // namespace

std::unique_ptr<ConnectionRules> mssql_rules(std::shared_ptr<db::Connection> connection,
                                             std::shared_ptr<std::mutex> lock, std::string database,
                                             db::Dialect dialect) {
    return std::make_unique<MssqlRules>(std::move(connection), std::move(lock), database, dialect);
}

}  // namespace datastore::detail

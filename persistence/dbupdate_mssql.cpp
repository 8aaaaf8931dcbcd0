// dbupdate_mssql: the one SQL Server connection of the process, used under its lock for
// the length of an operation after selecting the configured database. The connection runs
// in autocommit; the writer turns it off for the operation's transaction and back on after.
#include "dbupdate.h"

namespace persistence {
namespace {

class MssqlBackend final : public Backend {
public:
    MssqlBackend(db::Connection* cnxn, std::mutex* lock, std::string dbname, db::Dialect dialect)
        : cnxn_(cnxn), lock_(lock),
          use_(dbname.empty() ? std::string() : "use " + db::quote_identifier(dialect, dbname)) {}
    const char* module_name() const override { return "dbupdate_mssql"; }

    std::unique_ptr<Hold> hold() override {
        if (!cnxn_) throw db::Error("no SQL Server connection");
        std::unique_lock lock(*lock_);
        if (!use_.empty()) cnxn_->execute(use_);
        return std::make_unique<LockedHold>(std::move(lock), *cnxn_);
    }

private:
    db::Connection* cnxn_;
    std::mutex* lock_;
    std::string use_;
};

}  // namespace

std::unique_ptr<Writer> dbupdate_mssql(db::Connection* cnxn, std::mutex* cnxn_lock, const std::string& dbname,
                                       bool payload_to_db, const std::string& broker_ip, db::Dialect dialect) {
    return std::make_unique<Writer>(std::make_unique<MssqlBackend>(cnxn, cnxn_lock, dbname, dialect), dialect,
                                    payload_to_db, broker_ip);
}

}  // namespace persistence

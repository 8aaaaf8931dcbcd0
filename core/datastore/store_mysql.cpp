// MySQL connection rules: one pool connection per lease. The pool's connections have no
// database selected (the set-up creates the database on one of them), so each lease first
// selects the configured one; when that fails the connection goes straight back.
#include "datastore/store.h"

namespace datastore::detail {
namespace {

class MysqlRules final : public ConnectionRules {
public:
    MysqlRules(std::shared_ptr<db::Pool> pool, const std::string& database)
        : dbpool_(std::move(pool)),
          use_("use " + db::quote_identifier(db::Dialect::mysql, database)) {}

    Lease lease() override {
        Lease l(dbpool_->acquire());
        l->execute(use_);
        return l;
    }

    // Taken for good, as it came from the pool: no database selected.
    ExtensionHandle extension_handle() override {
        return {nullptr, std::shared_ptr<db::Connection>(dbpool_->acquire().keep()), nullptr};
    }

private:
    std::shared_ptr<db::Pool> dbpool_;
    std::string use_;
};

}  // namespace

std::unique_ptr<ConnectionRules> mysql_rules(std::shared_ptr<db::Pool> pool, std::string database) {
    return std::make_unique<MysqlRules>(std::move(pool), database);
}

}  // namespace datastore::detail

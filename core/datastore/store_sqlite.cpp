// SQLite connection rules: the Store's own connection on the file, opened at the first lease
// with WAL and foreign keys on, lent under one lock so that the statements of two leases never
// interleave, and a second one for the console's operations under a lock of its own. Holding a
// connection (rather than queueing on a worker, which reports nothing) lets the caller know every
// statement's outcome. Workers, for the modules that queue, are made on the same file and kept as
// long as the rules.
#include <vector>

#include "datastore/store.h"

namespace datastore::detail {
namespace {

class SqliteRules final : public ConnectionRules {
public:
    explicit SqliteRules(std::string path) : path_(std::move(path)) {}

    Lease lease() override { return lend(mutex_, conn_, true); }
    Lease console_lease() override { return lend(console_mutex_, console_conn_, false); }

    std::shared_ptr<MultiThread> sqlite_worker() override {
        auto worker = std::make_shared<MultiThread>(path_);
        worker->execute("PRAGMA journal_mode=WAL");
        worker->execute("pragma foreign_keys=ON;");
        std::lock_guard lock(workers_mutex_);
        workers_.push_back(worker);
        return worker;
    }

    ExtensionHandle extension_handle() override { return {sqlite_worker(), nullptr, nullptr}; }

private:
    // `conn`, opened at its first lease, lent under `mutex`. `small_journals`: the connection
    // writes many small transactions with a savepoint per step (the event writer's batches):
    // their statement and savepoint journals are kept in memory in small pieces, where the
    // default (64 KiB in one piece, then a file) allocates and frees 64 KiB around every
    // savepoint and statement, which the C library then hands back to the system each time.
    // Temporary tables of its reads are kept in memory too; the console's large reads run on
    // the other connection.
    Lease lend(std::mutex& mutex, std::unique_ptr<db::Connection>& conn, bool small_journals) {
        std::unique_lock lock(mutex);
        if (!conn) {
            auto c = db::open_sqlite(path_, 5000);
            c->execute("PRAGMA journal_mode=WAL");
            c->execute("pragma foreign_keys=ON;");
            if (small_journals) c->execute("PRAGMA temp_store=MEMORY");
            conn = std::move(c);
        }
        return Lease(*conn, std::move(lock));
    }

    std::string path_;
    std::mutex mutex_;
    std::unique_ptr<db::Connection> conn_;
    // The console's own connection: its reads run beside the event writer's statements.
    std::mutex console_mutex_;
    std::unique_ptr<db::Connection> console_conn_;
    std::mutex workers_mutex_;
    std::vector<std::shared_ptr<MultiThread>> workers_;
};

}  // namespace

std::unique_ptr<ConnectionRules> sqlite_rules(std::string path) {
    return std::make_unique<SqliteRules>(std::move(path));
}

}  // namespace datastore::detail

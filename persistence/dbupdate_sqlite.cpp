// dbupdate_sqlite: a connection of its own on the SQLite file, opened at first use with
// WAL and foreign keys on. The event writer and the console's queue clearing share it under
// one lock, so their statements never interleave. Holding the connection directly (rather
// than queueing on a worker that reports nothing) lets every statement's outcome be known:
// a refused entry is logged and dropped alone, a busy database keeps the step for later.
#include "dbupdate.h"

namespace persistence {
namespace {

class SqliteBackend final : public Backend {
public:
    explicit SqliteBackend(std::string path) : path_(std::move(path)) {}
    const char* module_name() const override { return "dbupdate_sqlite"; }

    std::unique_ptr<Hold> hold() override {
        std::unique_lock lock(mutex_);
        if (!conn_) {
            auto c = db::open_sqlite(path_, 5000);
            c->execute("PRAGMA journal_mode=WAL");
            c->execute("pragma foreign_keys=ON;");
            conn_ = std::move(c);
        }
        return std::make_unique<LockedHold>(std::move(lock), *conn_);
    }

private:
    std::string path_;
    std::mutex mutex_;
    std::unique_ptr<db::Connection> conn_;
};

}  // namespace

std::unique_ptr<Writer> dbupdate_sqlite(const std::string& dbloc, bool payload_to_db,
                                        const std::string& broker_ip) {
    return std::make_unique<Writer>(std::make_unique<SqliteBackend>(dbloc), db::Dialect::sqlite,
                                    payload_to_db, broker_ip);
}

}  // namespace persistence

// ui_sqlite: the console queries on SQLite. A connection of their own on the file, used under
// their own lock, so that every statement's outcome (a write refused while the event writer
// holds the write lock past the 5-second busy wait, a read that fails) reaches the operation.
#include "backend.h"
#include "queries.h"

namespace console_queries {
namespace {

class SqliteBackend final : public Backend {
public:
    explicit SqliteBackend(std::string path) : path_(std::move(path)) {}
    const char* module_name() const override { return "ui_sqlite"; }
    db::Dialect dialect() const override { return db::Dialect::sqlite; }

    std::unique_ptr<Hold> hold() override {
        std::unique_lock lock(mutex_);
        if (!conn_) {
            auto c = db::open_sqlite(path_);
            c->execute("PRAGMA journal_mode=WAL");
            c->execute("pragma foreign_keys=ON;");
            conn_ = std::move(c);
        }
        return std::make_unique<LockedHold>(std::move(lock), *conn_);
    }

    bool details_have_clean_session() const override { return true; }
    std::string_view published_topics_order() const override {
        return " ORDER BY m.timestamp DESC";
    }
    bool published_topics_one_per_topic() const override { return true; }
    bool connected_count_in_window() const override { return true; }

private:
    std::string path_;
    std::mutex mutex_;
    std::unique_ptr<db::Connection> conn_;
};

}  // namespace

std::unique_ptr<Queries> ui_sqlite(std::string path, Options options) {
    return std::make_unique<Queries>(std::make_unique<SqliteBackend>(std::move(path)),
                                     std::move(options));
}

}  // namespace console_queries

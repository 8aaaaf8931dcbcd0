// SQLite set-up: on the set-up worker, at every start.
//
// The worker drops a failing statement (and logs it), so every later step still runs;
// inserts of rows that may exist are "INSERT OR IGNORE", so a normal second start logs
// nothing. The statements and their order: first_rows.h.
#include <functional>
#include <source_location>
#include <string_view>
#include <vector>

#include "base/console_out.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"
#include "datastore/datastore.h"
#include "datastore/first_rows.h"
#include "datastore/schema_rows.h"

namespace datastore::BrokerDBconfig::detail {
namespace {

constexpr char sqlite_down[] = "QV-IOT 002: SQLite Database cannot be connected";

// The set-up worker's way of running the sequence: statements are queued in order, a read
// waits for its rows, and a failing statement is dropped by the worker (so a step's failure
// never ends the sequence).
class WorkerRunner final : public first_rows::Runner {
public:
    explicit WorkerRunner(MultiThread& w) : w_(w) {}
    db::Result execute(std::string_view sql, const db::Params& params,
                       std::source_location) override {
        w_.execute(std::string(sql), params);
        return {};
    }
    std::vector<db::Row> read(std::string_view sql, const db::Params& params,
                              std::source_location) override {
        return w_.select(std::string(sql), params).all();
    }
    void commit(std::source_location) override { w_.commit(); }
    void dropping_failure(const std::function<void()>& statements) override { statements(); }
    bool runs_at_once() const override { return false; }

private:
    MultiThread& w_;
};

void rows_and_upkeep(MultiThread& w) {
    WorkerRunner runner(w);
    first_rows::Context context{db::Dialect::sqlite, {}};
    first_rows::run(runner, context, first_rows::sequence(db::Dialect::sqlite).every_start);
    // Wait until the worker has run everything above, so the set-up ends with its rows in place.
    w.select("SELECT 1").all();
}

}  // namespace

std::shared_ptr<datastore::Store> initialize_sqlite() {
    dbname = base::globalvar::settings().sqlite_db;
    dbloc = "../data/" + dbname;
    auto worker = std::make_shared<MultiThread>(dbloc);
    const std::string failure = worker->wait_ready();
    if (!failure.empty()) {
        base::print_plain(sqlite_down);
        LOGP_ERROR("{}", failure);
        base::logger_p->info(sqlite_down);
        base::end_process(0);
    }
    worker->execute("PRAGMA journal_mode=WAL");

    auto store = datastore::Store::sqlite(dbloc, dbname);
    try {
        store->prepare_extension_handle();
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }

    try {
        rows_and_upkeep(*worker);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising SQLITE database: {}", e.what());
    }
    // The set-up worker lives on with the process, as every worker does.
    static std::shared_ptr<MultiThread> setup_worker;
    setup_worker = std::move(worker);
    return store;
}

}  // namespace datastore::BrokerDBconfig::detail

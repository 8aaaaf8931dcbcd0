// The event writer thread and its start: the writer module is bound once from the datastore
// handles, and consume_client_details is handed to the start-up as the thread body.
#include <memory>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "broker_object.h"
#include "consumer.h"
#include "datastore.h"
#include "logging.h"
#include "settings.h"

namespace persistence {

namespace {
std::unique_ptr<Writer> g_dbupdate;
}

void set_dbupdate(std::unique_ptr<Writer> writer) { g_dbupdate = std::move(writer); }
Writer* dbupdate() { return g_dbupdate.get(); }

void bind_dbupdate() {
    namespace ds = BrokerDBconfig;
    const bool payload = globalvar::PAYLOAD_TO_DB;
    const std::string& kind = ds::dbserver;
    if (kind == ds::SQLITE)
        set_dbupdate(dbupdate_sqlite(ds::dbloc, payload, ds::broker_ip));
    else if (kind == ds::MYSQL)
        set_dbupdate(dbupdate_mysql(ds::dbpool, ds::dbname, payload, ds::broker_ip));
    else if (kind == ds::POSTGRES)
        set_dbupdate(dbupdate_psql(ds::dbpool, payload, ds::broker_ip));
    else if (kind == ds::MSSQL)
        set_dbupdate(dbupdate_mssql(ds::cnxn.get(), ds::cnxn_lock.get(), ds::dbname, payload, ds::broker_ip));
    else
        set_dbupdate(nullptr);
}

namespace {

// Gives back to the system the memory a burst took: freed heap pages (the records, the
// batches, the engine's buffers) stay with the process until trimmed.
void release_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

void run_event_writer(bridge::EventQueue& queue, Writer* writer, const std::atomic<bool>* stop) {
    EventWriter ew(writer);
    // Records taken off the queue whose batch is not written yet, and their record_bytes:
    // they stay in the queue's backlog until then.
    std::size_t taken = 0, taken_bytes = 0;
    auto report_written = [&] {
        if (taken == 0 || ew.waiting_entries() != 0) return;
        if (queue.done(taken, taken_bytes)) release_memory();
        taken = taken_bytes = 0;
    };
    while (!stop || !stop->load()) {
        // Block on the queue only when it is empty; wake for a kept batch's retry and for
        // the five-second flush of a batch that is still waiting.
        std::optional<bridge::EventRecord> record;
        if (ew.waiting_entries() == 0 && !stop)
            record = queue.pop();
        else
            record = queue.pop_for(ew.kept() ? std::max(ew.retry_in(), std::chrono::milliseconds(10))
                                             : std::chrono::milliseconds(200));
        bool queue_was_empty = false;
        if (record) {
            ++taken;
            taken_bytes += bridge::record_bytes(*record);
            queue_was_empty = queue.empty();
            try {
                ew.take(*record);
            } catch (const std::exception& e) {
                LOGP_ERROR("{}-{}", e.what(), __LINE__);
            }
        }
        if (ew.waiting_entries() > 0 && ew.due(queue_was_empty)) ew.flush();
        report_written();
    }
    ew.flush();
    report_written();
}

void consume_client_details() {
    run_event_writer(bridge::event_queue(), dbupdate(), nullptr);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // not reached
}

void start_event_writer() {
    bind_dbupdate();
    bridge::set_persistence_thread_body("consume_client_details", [] { consume_client_details(); });
}

}  // namespace persistence

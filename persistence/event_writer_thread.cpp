// The event writer thread and its start: the writer module is bound once to the process's
// Store, and consume_client_details runs on a thread of its own, owned by the process.
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/logging.h"
#include "base/process_threads.h"
#include "base/settings.h"
#include "datastore/datastore.h"
#include "persistence/consumer.h"

namespace persistence {

namespace {
std::unique_ptr<Writer> g_dbupdate;
}

void set_dbupdate(std::unique_ptr<Writer> writer) {
    g_dbupdate = std::move(writer);
}
Writer* dbupdate() {
    return g_dbupdate.get();
}

void bind_dbupdate(std::shared_ptr<datastore::Store> store) {
    const base::globalvar::Settings& conf = base::globalvar::settings();
    set_dbupdate(make_dbupdate(std::move(store), conf.PAYLOAD_TO_DB, conf.broker_node_ip));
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

void run_event_writer(events::EventQueue& queue, Writer* writer, const std::atomic<bool>* stop,
                      const std::function<void()>& pause) {
    EventWriter ew(writer);
    // Records taken off the queue whose batch is not written yet, and their record_bytes:
    // they stay in the queue's backlog until then.
    std::size_t taken = 0, taken_bytes = 0;
    const auto report_written = [&](std::size_t records, std::size_t bytes) {
        if (records == 0) return;
        if (queue.done(records, bytes)) release_memory();
        taken -= records;
        taken_bytes -= bytes;
    };
    auto sort_one = [&](const events::EventRecord& record) {
        ++taken;
        taken_bytes += events::record_bytes(record);
        try {
            ew.take(record);
        } catch (const std::exception& e) {
            LOGP_ERROR("{}-{}", e.what(), __LINE__);
        }
    };
    // Records taken off the queue together (one lock for all that waited), not yet sorted:
    // they count as still on the queue.
    std::deque<events::EventRecord> held;
    // While a batch's sent rows are written in slices, the records that come meanwhile are
    // sorted into the next batch (the writer's thread has nothing else to do then), up to one
    // that needs the batch cut: that one waits until the write is done. `drained`: they
    // emptied the queue, so the next batch is due at once.
    bool drained = false;
    const Writer::WhileWriting meanwhile = [&](const std::function<bool()>& written) {
        while (!written()) {
            if (held.empty()) queue.take_all(held);
            if (held.empty()) {
                if (auto record = queue.pop_for(std::chrono::milliseconds(2)))
                    held.push_back(std::move(*record));
                continue;
            }
            if (ew.needs_cut(held.front())) return;
            sort_one(held.front());
            held.pop_front();
        }
    };
    while (!stop || !stop->load()) {
        std::optional<events::EventRecord> record;
        bool queue_was_empty = false;
        if (held.empty()) queue.take_all(held);
        if (!held.empty()) {
            record = std::move(held.front());
            held.pop_front();
        } else if (drained) {
            queue_was_empty = true;
        } else if (ew.waiting_entries() == 0 && !stop) {
            // Block on the queue only when it is empty; wake for a kept batch's retry and for
            // the five-second flush of a batch that is still waiting.
            record = queue.pop();
        } else {
            record =
                queue.pop_for(ew.kept() ? std::max(ew.retry_in(), std::chrono::milliseconds(10))
                                        : std::chrono::milliseconds(200));
        }
        drained = false;
        if (record) {
            queue_was_empty = held.empty() && queue.empty();
            sort_one(*record);
        }
        if (ew.waiting_entries() > 0 && ew.due(queue_was_empty)) {
            // Every record taken so far belongs to the batches written now (or was dropped).
            const std::size_t flushing = taken, flushing_bytes = taken_bytes;
            ew.flush(meanwhile);
            if (!ew.kept()) report_written(flushing, flushing_bytes);
            if (ew.waiting_entries() == 0) report_written(taken, taken_bytes);
            drained = ew.waiting_entries() > 0 && held.empty() && queue.empty();
            // The spacing between batches: what comes meanwhile waits in the queue and is
            // written with the next batch, which follows as soon as the queue has been drained.
            // A batch costs about the same whatever it holds (a commit with its sync to disk,
            // a statement per step), and records that come one by one would otherwise be
            // written one by one. A record that finds the writer idle is written at once.
            if (pause) pause();
            continue;
        }
        if (ew.waiting_entries() == 0) report_written(taken, taken_bytes);
    }
    for (const auto& record : held) sort_one(record);  // taken off the queue: written too
    ew.flush();
    if (ew.waiting_entries() == 0) report_written(taken, taken_bytes);
}

void run_event_writer(events::EventQueue& queue, Writer* writer, const std::atomic<bool>* stop) {
    run_event_writer(queue, writer, stop, [] { std::this_thread::sleep_for(batch_spacing); });
}

void consume_client_details() {
    run_event_writer(events::event_queue(), dbupdate(), nullptr);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // not reached
}

void start_event_writer(std::shared_ptr<datastore::Store> store) {
    bind_dbupdate(std::move(store));
    base::process_threads().start("consume_client_details", [] { consume_client_details(); });
}

}  // namespace persistence

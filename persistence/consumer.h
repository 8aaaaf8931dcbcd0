#pragma once
// The event writer (module `consumer`): one thread that drains the event queue into the
// bound writer module in batches.
//
// Flush rule: after a record is sorted, the batch is written when the queue was empty as the
// record was taken, or when `timeup` of the last flush time is true. After each written batch
// the writer pauses for batch_spacing (what comes meanwhile goes into the next batch, written
// once the queue has been drained); otherwise it blocks on the queue only when it is empty.
//
// A batch is written in fifteen steps in a fixed order (updatedb), as a rule in one
// transaction. Where the back end takes several connections at once (PostgreSQL) and a batch
// holds many sent rows and acknowledgements of sent messages of two clients or more, those are
// written in slices by client, each slice on a connection of its own in a transaction of its own,
// at the same time: after the steps before them are committed (the client and topic rows they
// refer to), and before the steps after them are written (the disconnects and their clean-ups),
// so every client's rows land in the order of its events. A step that fails for a passing
// reason wrote nothing; it and every later step of that batch are kept and written first at the
// next flush (tried again after a short back-off), before the newer records; of the slices, only
// those that failed are kept, with the steps after them. While the slices are written, the
// writer's thread sorts the records that come meanwhile into the next batch, which is written
// after this one (it stops at a record that would cut the next batch, which waits for the
// write).
// Steps apply a batch by kind, not by arrival, so where the order of two events matters
// across steps the batch is cut between them (EventWriter::cut): a client that connects again
// while the batch still holds events of that client, a retained PUBLISH on a topic whose
// retained will the batch still holds, and a QoS 1 or 2 PUBLISH of a client and packet id
// whose acknowledgement the batch still holds (the id is reused: the acknowledgement closes
// the earlier exchange and must be written before the new one is filed). A cut writes the batch,
// or, while a back-off keeps the writer from the database, closes it so that it is written whole,
// in its turn, before anything that came after the cut.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "events/event_records.h"
#include "persistence/batch.h"
#include "persistence/dbupdate.h"

namespace persistence {

// True when now and `last_flush_s` (epoch seconds), each in whole seconds, differ by 5 or more.
bool timeup(std::int64_t last_flush_s);

// Writes the batch through `writer` in the fixed order of steps. The lists of every step
// that ran to its end are emptied; on a passing failure the failing step and the steps after
// it keep their lists (of sent rows written in slices, the entries of the slices that failed) and
// the answer is false. A missing writer logs and empties the batch.
// With `meanwhile`, sent rows written in slices are written on threads of their own while the
// calling thread runs `meanwhile` (Writer::write_batches).
bool updatedb(Batch& batch, Writer* writer, const Writer::WhileWriting& meanwhile = {});

// The state of the event writer thread between records: the batch being filled, a batch kept
// from a failed flush, and the flush times. Used by consume_client_details; tests drive it.
class EventWriter {
public:
    explicit EventWriter(Writer* writer);

    Batch& batch() { return current_; }
    // Sorts one record into the batch, cutting the batch first where the order matters (see
    // above). Throws what sorting throws for a record that lacks a field.
    void take(const events::EventRecord& record);
    // Remembers that the current batch holds an event of this client.
    void note_client(const std::string& client_id) { clients_.insert(client_id); }
    bool holds_client(const std::string& client_id) const { return clients_.count(client_id) != 0; }
    // True when the current batch holds a retained will published on this topic.
    bool holds_retained_will(const std::string& topic) const;

    // Writes what is waiting: first the batches kept from an earlier failed flush or closed
    // by a cut, oldest first, then the current one. Does nothing before the back-off of a
    // failed flush has passed. The current batch is closed before it is written, so that
    // `meanwhile` (run while sent rows are written in slices, see updatedb) may sort records
    // into the next one with take(), as long as none of them needs_cut().
    void flush(const Writer::WhileWriting& meanwhile = {});
    // Whether the current batch must be cut before `record` is sorted into it (take() does so).
    bool needs_cut(const events::EventRecord& record) const;
    // Ends the current batch here, so that nothing sorted later shares a batch with it:
    // flushes, or, while a back-off is in the way, keeps the batch whole to be written after
    // the ones kept before it.
    void cut();
    // A flush is due: the flush flag or timeup, and no back-off in the way.
    bool due(bool queue_was_empty) const;
    // A batch kept from a failed flush (or closed by a cut) waits to be written.
    bool kept() const { return !kept_.empty(); }
    // Time until a kept batch may be tried again (zero when it may be tried now).
    std::chrono::milliseconds retry_in() const;
    std::int64_t last_flush_s() const { return last_flush_s_; }
    std::size_t waiting_entries() const;

    // Call after each record is sorted into batch(), with the size of
    // batch().update_sub_unsub_log before. The engine reports a SUBACK or UNSUBACK before the
    // subscribe or unsubscribe records of its packet (its callbacks may run on any thread), so
    // the result can land in an earlier batch than the log rows it has to change, and would
    // change nothing. Results are remembered for a few seconds; a log entry of the same client
    // and packet id that comes in a later batch gets its result written again after it.
    void sorted(const events::EventRecord& record, std::size_t sub_acks_before);

private:
    struct SubAckSeen {
        SubUnsubAckEntry entry;
        std::uint64_t batch;  // number of the batch that holds it (batches_ at the time)
        std::chrono::steady_clock::time_point at;
    };

    Writer* writer_;
    // Ends the current batch: counts it and forgets which clients it held.
    void close_current();
    bool backing_off() const;

    Batch current_;
    std::deque<Batch> kept_;  // oldest first; the front one may be partly written
    std::set<std::string> clients_;
    // (client id, packet id) of the acknowledgements of received and of sent messages in the
    // current batch.
    std::set<std::pair<std::string, std::int64_t>> received_acks_, sent_acks_;
    std::map<std::pair<std::string, std::int64_t>, SubAckSeen> sub_acks_;
    std::uint64_t batches_ = 0;  // batches handed to the writer so far
    std::int64_t last_flush_s_;
    std::chrono::steady_clock::time_point retry_at_{};
};

// The pause after every written batch: records that come meanwhile are written together with
// the next batch, as soon as the writer has drained the queue after it. It bounds how long an
// acknowledged record waits to be stored while batches follow each other (the spacing plus
// the time the next batch takes); a record that finds the writer idle is written at once.
inline constexpr std::chrono::milliseconds batch_spacing{25};

// The event writer loop on `queue` through `writer`. Without `stop` it runs for ever and
// blocks on the queue while nothing waits; with `stop` it ends (after a last flush) once
// `stop` is set (tests, benchmark). After every written batch it pauses for batch_spacing.
void run_event_writer(events::EventQueue& queue, Writer* writer, const std::atomic<bool>* stop);
// The same loop with its own pause after every written batch (none when empty; tests).
void run_event_writer(events::EventQueue& queue, Writer* writer, const std::atomic<bool>* stop,
                      const std::function<void()>& pause);

// The thread body: takes records off the process-wide event queue for ever.
[[noreturn]] void consume_client_details();

// Binds `dbupdate` once to the writer module of `store`, the one BrokerDBconfig::setup() built
// (nothing without a store: DB_SERVER named no back end).
void bind_dbupdate(std::shared_ptr<datastore::Store> store);

// bind_dbupdate(store), then starts the event writer thread ("consume_client_details"), owned
// by the process's threads. Call after BrokerDBconfig::setup() and before start_message_delivery.
void start_event_writer(std::shared_ptr<datastore::Store> store);

}  // namespace persistence

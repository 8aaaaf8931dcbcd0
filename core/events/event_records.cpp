/*
 * Implements the record helpers and the event queue's backlog accounting and backpressure. push()
 * adds each record's record_bytes to atomic counters and raises the peak, and the writer's done()
 * takes them off again, wakes wait_done() callers and may report the end of a burst. Both call
 * update_intake(), the only place, besides close_intake(), that changes paused_ or calls the
 * intake control, always under gate_mutex_. After close_intake() sets closed_, update_intake()
 * changes nothing, so the intake stays paused. The three queues are function-local statics, built
 * on first use.
 */
#include "events/event_records.h"
#include "events/extension_queues.h"

#include <cmath>

#include "base/clock.h"
#include "base/logging.h"

namespace events {

const char* record_tag(const EventRecord& record) {
    // std::visit calls the lambda on the alternative held; every record struct has a static tag,
    // so the lambda compiles for all ten.
    return std::visit([](const auto& r) -> const char* { return r.tag; }, record);
}

namespace {

template <class... S>
std::size_t texts(const S&... s) {
    // A fold over the sizes; the trailing 0 makes an empty pack return 0. Payload fields count
    // through their own size().
    return (s.size() + ... + 0);
}

}  // namespace

// sizeof(EventRecord) is the whole variant, whatever alternative it holds; string capacity and
// heap overhead are not counted. For example, a ConnectEvent with a 10-byte clientid, an empty
// username, a 9-byte ipaddr and 4-byte properties counts sizeof(EventRecord) + 23.
std::size_t record_bytes(const EventRecord& record) {
    struct Texts {
        std::size_t operator()(const ConnectEvent& r) const {
            return texts(r.clientid, r.username, r.ipaddr, r.properties);
        }
        std::size_t operator()(const WillEvent& r) const {
            return texts(r.clientid, r.username, r.willtopic, r.willmessage, r.ipaddr, r.properties,
                         r.will_properties);
        }
        std::size_t operator()(const DisconnEvent& r) const {
            return texts(r.clientid, r.username, r.properties);
        }
        std::size_t operator()(const ReceivedEvent& r) const {
            return texts(r.clientid, r.username, r.topic, r.message) +
                   (r.properties ? r.properties->size() : 0);
        }
        std::size_t operator()(const SentEvent& r) const {
            return texts(r.clientid, r.username, r.topic, r.message, r.properties);
        }
        std::size_t operator()(const AckEvent& r) const { return texts(r.clientid, r.username); }
        std::size_t operator()(const SubscribeEvent& r) const {
            return texts(r.clientid, r.username, r.topic, r.properties);
        }
        std::size_t operator()(const UnsubscribeEvent& r) const {
            return texts(r.clientid, r.username, r.topic);
        }
        std::size_t operator()(const QverrEvent& r) const {
            return texts(r.code, r.clientid, r.ipaddr, r.details);
        }
        std::size_t operator()(const WillPublishedEvent& r) const {
            return texts(r.clientid, r.willtopic, r.willmessage);
        }
    };
    return sizeof(EventRecord) + std::visit(Texts{}, record);
}

void EventQueue::push(EventRecord record) {
    // The size is taken before the record moves into the FIFO; the writer must hand the same bytes
    // back through done().
    const std::size_t n = record_bytes(record);
    records_.fetch_add(1);
    pushed_.fetch_add(1);
    // fetch_add returns the old value, so now includes this record even when pushes race.
    const std::size_t now = bytes_.fetch_add(n) + n;
    FifoQueue::push(std::move(record));
    std::size_t peak = peak_.load();
    // A lock-free maximum: a failed compare_exchange_weak reloads peak, and the loop ends once
    // peak_ is at least now.
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    if (now >= backlog_pause_bytes && !paused_.load()) update_intake();
}

bool EventQueue::done(std::size_t records, std::size_t bytes) {
    records_.fetch_sub(records);
    const std::size_t now = bytes_.fetch_sub(bytes) - bytes;
    {
        // done_ is raised under done_mutex_ so a wait_done() that has just tested its predicate
        // cannot miss the notify below.
        std::lock_guard lock(done_mutex_);
        done_.fetch_add(records);
    }
    done_cv_.notify_all();
    if (paused_.load() && now <= backlog_resume_bytes) update_intake();
    // For example, with a peak of 40 MB and 0.5 MB left (below 1 MB, an eighth of 8 MB), this
    // returns true once; peak_ is reset to now, so later calls return false until the backlog
    // passes 8 MB again.
    if (now < backlog_resume_bytes / 8 && peak_.load() >= backlog_resume_bytes) {
        peak_.store(now);
        return true;
    }
    return false;
}

bool EventQueue::wait_done(std::uint64_t target, std::chrono::milliseconds timeout) {
    std::unique_lock lock(done_mutex_);
    return done_cv_.wait_for(lock, timeout, [&] { return done_.load() >= target; });
}

void EventQueue::set_intake_control(IntakeControl control) {
    std::lock_guard lock(gate_mutex_);
    control_ = std::move(control);
}

void EventQueue::update_intake() {
    std::lock_guard lock(gate_mutex_);
    if (closed_) return;
    // Decided again after every change: paused_ is stored before bytes_ is read again, and a
    // done() lowers bytes_ before it reads paused_, so one of the two sees the other.
    for (;;) {
        const std::size_t now = bytes_.load();
        const bool was = paused_.load();
        // Hysteresis: an open intake pauses at 32 MB, and a paused one resumes only at 8 MB or
        // less. At 33 MB an open intake pauses, at 9 MB a paused one stays paused, and at 8 MB it
        // resumes.
        const bool pause = was ? now > backlog_resume_bytes : now >= backlog_pause_bytes;
        if (pause == was) return;
        paused_.store(pause);
        if (control_) control_(pause, 0);
        if (!pause) {
            base::logger_p->debug(
                "Event queue down to {} KB: reading from publishing clients resumed", now >> 10);
            // After a resume, the loop reads bytes_ again, because pushes made meanwhile may
            // already call for a new pause.
            continue;
        }
        ++pauses_;
        const auto t = std::chrono::steady_clock::now();
        // Pause warnings come at most once a minute, and pauses_ counts the pauses hidden in
        // between. A default time_point means no warning has been written yet.
        if (last_pause_log_ == std::chrono::steady_clock::time_point{} ||
            t - last_pause_log_ >= std::chrono::minutes(1)) {
            base::logger_p->warn(
                "Event queue holds {} MB not yet written: reading from publishing "
                "clients paused until it drains ({} pause(s) since the last such line)",
                now >> 20, pauses_);
            last_pause_log_ = t;
            pauses_ = 0;
        }
    }
}

int EventQueue::close_intake(int wait_ms) {
    IntakeControl control;
    {
        std::lock_guard lock(gate_mutex_);
        closed_ = true;
        // paused_ is set even without a control, so push() stops entering update_intake().
        paused_.store(true);
        control = control_;
        if (control) control(true, 0);
    }
    // The wait runs without the lock: an engine thread may be pushing a record meanwhile.
    return control && wait_ms > 0 ? control(true, wait_ms) : 0;
}

EventQueue& event_queue() {
    static EventQueue queue;
    return queue;
}

HookQueue& hook_queue() {
    static HookQueue queue;
    return queue;
}

AuthQueue& auth_queue() {
    static AuthQueue queue;
    return queue;
}

std::int64_t current_broker_time() {
    // For example, 12.3456 s becomes 12345.6 and is rounded to 12346 ms.
    return static_cast<std::int64_t>(std::llround(base::epoch_seconds() * 1000.0));
}

}  // namespace events

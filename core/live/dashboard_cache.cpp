/*
 * Keeps the console dashboard's counts: two sliding windows of fixed-width time buckets (received
 * and sent messages), device connect and disconnect lists, an error log and rings of the newest
 * received messages. Counting threads write to per-thread shards: a received shard holds one
 * second's count and topics under its own lock, and a sent shard packs second and count into one
 * atomic word. Folding moves shard contents into the windows under lock_ (received) or cmd_lock_
 * (sent), and every reader folds first so it sees current numbers. Two background threads from
 * start_threads() slide the windows, and the lists and their counters sit under lists_lock_.
 */
#include "live/dashboard_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <numeric>
#include <thread>

#include "base/process_threads.h"

#include "base/clock.h"
#include "base/logging.h"
#include "base/settings.h"

namespace live::dashboard_cache {

// A metric build keeps 12 buckets per window, otherwise 6; both windows begin at start_s, which
// also anchors the sent-word keys.
DashboardCounters::DashboardCounters(bool metric, std::int64_t start_s)
    : range_time_(metric ? 12 : 6), broker_time_(start_s) {
    build(recv_, start_s);
    build(sent_, start_s);
}

void DashboardCounters::build(Window& w, std::int64_t start_s) const {
    w.buckets.clear();
    // Bucket i spans [start_s + i·bucket_seconds, start_s + (i+1)·bucket_seconds), so the buckets
    // are contiguous and the window ends range_time_ buckets after start_s.
    for (int i = 0; i < range_time_; ++i)
        w.buckets.push_back(
            Bucket{start_s + bucket_seconds * i, start_s + bucket_seconds * (i + 1), 0, {}});
    w.start = start_s;
}

bool DashboardCounters::move(Window& w, std::int64_t now_s) const {
    // Slides by exactly one bucket per call, and only once now_s is at least min_in_sec() past the
    // window start; a window left empty by install never moves.
    if (w.buckets.empty() || now_s - w.start < min_in_sec()) return false;
    std::int64_t next = w.buckets.back().end;
    w.buckets.erase(w.buckets.begin());
    w.buckets.push_back(Bucket{next, next + bucket_seconds, 0, {}});
    w.start = w.buckets.front().start;
    return true;
}

void DashboardCounters::cover(Window& w, std::int64_t time) const {
    // Only forward: a time before the newest bucket's end leaves the window as it is.
    if (w.buckets.empty() || time < w.buckets.back().end) return;
    // One-bucket slides needed to bring time inside; with 300-second buckets and a newest end of
    // 3600, times 3600 and 3899 give 1 slide and 3900 gives 2.
    std::int64_t steps = (time - w.buckets.back().end) / bucket_seconds + 1;
    if (steps >= range_time_) {
        // Nothing of the old window stays: a fresh window on the same 5-minute grid.
        build(w, w.start + steps * bucket_seconds);
        return;
    }
    for (std::int64_t i = 0; i < steps; ++i) {
        std::int64_t next = w.buckets.back().end;
        w.buckets.erase(w.buckets.begin());
        w.buckets.push_back(Bucket{next, next + bucket_seconds, 0, {}});
    }
    w.start = w.buckets.front().start;
}

// An empty list keeps the old start and stops every later slide, since move and cover return early
// on no buckets.
void DashboardCounters::install(Window& w, std::vector<Bucket> buckets) {
    w.buckets = std::move(buckets);
    if (!w.buckets.empty()) w.start = w.buckets.front().start;
}

void DashboardCounters::on_connect(const std::string& device, const std::string& ip,
                                   std::int64_t time) {
    std::lock_guard l(lists_lock_);
    // A connecting device leaves the disconnected list, and if it was counted as disconnected that
    // count drops, never below zero.
    if (disconnect_buffer_.lenn() > 0) disconnect_buffer_.remove_by_device(device);
    connect_buffer_.append_dict(DeviceEntry{device, ip, time});
    ++active_connect_;
    if (disconnected_.erase(device) && deactive_connect_ > 0) --deactive_connect_;
}

void DashboardCounters::on_disconnect(const std::string& device, const std::string& ip,
                                      std::int64_t time) {
    std::lock_guard l(lists_lock_);
    if (connect_buffer_.lenn() > 0) connect_buffer_.remove_by_device(device);
    disconnect_buffer_.append_dict(DeviceEntry{device, ip, time});
    --active_connect_;
    // The set makes a repeated disconnect of the same device count only once.
    if (disconnected_.insert(device).second) ++deactive_connect_;
}

namespace {
// A slot keeps at most this much more than its message needs.
constexpr std::size_t kept_slot_bytes = 256 * 1024;

// Capacity 1 MiB with 100 KiB to store is freed and reallocated; a 600 KiB message reuses the
// buffer, being more than half of it.
void assign_kept(std::string& to, std::string_view from) {
    if (to.capacity() > kept_slot_bytes && to.capacity() / 2 > from.size()) std::string().swap(to);
    to.assign(from.data(), from.size());
}
}  // namespace

RecentMessages::RecentMessages(std::size_t size) : slots_(size) {}

// next_ is the slot written next and wraps to 0, and count_ grows until each slot has been written
// once; with 3 slots the fourth append overwrites slot 0.
RecentMessages::Slot& RecentMessages::next_slot() {
    Slot& s = slots_[next_];
    if (++next_ == slots_.size()) next_ = 0;
    if (count_ < slots_.size()) ++count_;
    return s;
}

void RecentMessages::append(MessageEntry e, std::uint64_t seq) {
    if (slots_.empty()) return;
    Slot& s = next_slot();
    s.device = std::move(e.device);
    s.topic = std::move(e.topic);
    std::string().swap(s.bytes);
    s.held = {};
    // The byte buffer is released and held bytes dropped, so entry() reads only shared.
    s.shared = std::move(e.message);
    s.time = e.time;
    s.seq = seq;
}

void RecentMessages::append_bytes(std::string_view device, std::string_view topic,
                                  std::string_view bytes, std::int64_t time, std::uint64_t seq,
                                  HeldBytes held) {
    if (slots_.empty()) return;
    Slot& s = next_slot();
    s.device.assign(device.data(), device.size());
    s.topic.assign(topic.data(), topic.size());
    s.shared.reset();
    // Held bytes are kept instead of copied; the slot's own buffer is emptied, and freed when
    // above 256 KiB.
    if (held) {
        s.held = std::move(held);
        if (s.bytes.capacity() > kept_slot_bytes)
            std::string().swap(s.bytes);
        else
            s.bytes.clear();
    } else {
        s.held = {};
        assign_kept(s.bytes, bytes);
    }
    s.time = time;
    s.seq = seq;
}

// Takes the kept payload first, then held bytes, then the copied bytes, matching what append or
// append_bytes left in the slot.
MessageEntry RecentMessages::entry(const Slot& s) const {
    if (s.shared) return MessageEntry{s.device, s.topic, *s.shared, s.time};
    return MessageEntry{
        s.device, s.topic,
        base::Payload::of_bytes(s.held ? s.held.bytes() : std::string_view(s.bytes)), s.time};
}

std::vector<MessageEntry> RecentMessages::get_buffer() const {
    std::vector<MessageEntry> out;
    out.reserve(count_);
    for (std::size_t i = 1; i <= count_; ++i)
        out.push_back(entry(slots_[(next_ + slots_.size() - i) % slots_.size()]));
    return out;
}

void RecentMessages::collect(std::vector<std::pair<std::uint64_t, MessageEntry>>& out) const {
    for (std::size_t i = 1; i <= count_; ++i) {
        const Slot& s = slots_[(next_ + slots_.size() - i) % slots_.size()];
        // Each entry carries its global sequence so recv_publish can merge the shards by age.
        out.emplace_back(s.seq, entry(s));
    }
}

DashboardCounters::Shard& DashboardCounters::own_shard() const {
    // Threads take the shards in turn as they first count; past shard_count threads, two
    // share one (still correct, only their counts meet on one lock).
    static std::atomic<std::size_t> next{0};
    // Fixed per thread at its first count: the first thread takes shard 0, the next shard 1, and
    // so on modulo shard_count.
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return shards_[mine % shard_count];
}

std::unique_lock<std::mutex> DashboardCounters::received_shard(Shard& s, std::int64_t time) const {
    std::unique_lock sl(s.lock);
    // Same second or an empty shard: counting goes on under the shard lock alone.
    if (s.recv_count == 0 || s.recv_time == time) return sl;
    // Locks are taken lock_ first, then a shard, as in fold_all_received, so the shard lock is
    // dropped before lock_ is taken; a thread sharing the shard may fold it in between, and
    // fold_received then returns on a zero count.
    sl.unlock();
    std::lock_guard l(lock_);
    sl.lock();
    fold_received(s);
    return sl;
}

namespace {
// Seconds around the counters' start that a shard's sent word can hold (about 68 years).
constexpr std::int64_t sent_key_bias = std::int64_t{1} << 31;
constexpr std::uint64_t sent_count_mask = 0xffffffffu;
}  // namespace

std::optional<std::uint32_t> DashboardCounters::sent_key(std::int64_t time) const {
    // A time 10 seconds after the start gives key 2^31 + 10; times more than about 2^31 seconds
    // before or after the start give nullopt.
    const std::int64_t k = time - broker_time_ + sent_key_bias;
    if (k < 0 || k > static_cast<std::int64_t>(sent_count_mask)) return std::nullopt;
    return static_cast<std::uint32_t>(k);
}

void DashboardCounters::count_received(Shard& s, std::string_view topic, std::int64_t time) {
    s.recv_time = time;
    ++s.recv_count;
    // Repeats of the last topic skip any search.
    if (!s.recv_topics.empty() && s.recv_topics.back() == topic) return;
    // A few topics are looked through; the look-up set is built once there are more.
    constexpr std::size_t few_topics = 8;
    if (s.recv_topics.size() < few_topics) {
        for (const auto& t : s.recv_topics)
            if (t == topic) return;
        s.recv_topics.emplace_back(topic);
        return;
    }
    // The set is filled from the first eight topics when the ninth distinct one arrives and
    // answers each later look-up.
    if (s.recv_seen.empty())
        for (const auto& t : s.recv_topics) s.recv_seen.insert(t);
    if (s.recv_seen.contains(topic)) return;
    s.recv_topics.emplace_back(topic);
    s.recv_seen.insert(s.recv_topics.back());
}

void DashboardCounters::fold_received(Shard& s) const {
    // All counts of a shard share recv_time, because received_shard folds before a different
    // second is counted.
    if (s.recv_count == 0) return;
    const std::int64_t time = s.recv_time;
    received_since_start_ += s.recv_count;
    cover(recv_, time);
    // A time older than the first bucket matches no bucket and is counted only in
    // received_since_start_.
    for (auto& b : recv_.buckets) {
        if (b.start <= time && time < b.end) {
            b.count += s.recv_count;
            for (const auto& topic : s.recv_topics)
                if (std::find(b.topic.begin(), b.topic.end(), topic) == b.topic.end())
                    b.topic.push_back(topic);
        }
    }
    s.recv_count = 0;
    s.recv_seen.clear();
    s.recv_topics.clear();
}

void DashboardCounters::count_sent(std::int64_t time, std::int64_t n) const {
    sent_since_start_ += n;
    cover(sent_, time);
    for (auto& b : sent_.buckets)
        if (b.start <= time && time < b.end) b.count += n;
}

void DashboardCounters::fold_sent(Shard& s) const {
    // The exchange empties the word in one step, so a racing on_sent either lands before it and is
    // folded now, or starts a new word from count zero.
    const std::uint64_t w = s.sent.exchange(0, std::memory_order_acq_rel);
    const std::int64_t n = static_cast<std::int64_t>(w & sent_count_mask);
    if (n == 0) return;
    // The high half decodes back to the second: key 2^31 + 10 gives broker_time_ + 10.
    count_sent(static_cast<std::int64_t>(w >> 32) - sent_key_bias + broker_time_, n);
}

void DashboardCounters::fold_all_received() const {
    for (auto& s : shards_) {
        std::lock_guard l(s.lock);
        fold_received(s);
    }
}

void DashboardCounters::fold_all_sent() const {
    for (auto& s : shards_) fold_sent(s);
}

void DashboardCounters::on_received(const std::string& device, const std::string& topic,
                                    const base::Payload& message, std::int64_t time) {
    Shard& s = own_shard();
    const auto l = received_shard(s, time);
    count_received(s, topic, time);
    s.recent.append(MessageEntry{device, topic, message, time},
                    received_seq_.fetch_add(1, std::memory_order_relaxed));
}

void DashboardCounters::on_received_bytes(std::string_view device, std::string_view topic,
                                          std::string_view bytes, std::int64_t time,
                                          HeldBytes held) {
    Shard& s = own_shard();
    const auto l = received_shard(s, time);
    count_received(s, topic, time);
    s.recent.append_bytes(device, topic, bytes, time,
                          received_seq_.fetch_add(1, std::memory_order_relaxed), std::move(held));
}

void DashboardCounters::on_sent(std::int64_t time) {
    Shard& s = own_shard();
    if (const auto key = sent_key(time)) {
        // The high 32 bits hold the second's key and the low 32 bits its count; the loop adds one
        // while the word is empty or holds this second, and leaves on another second or a full
        // count.
        std::uint64_t w = s.sent.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint64_t n = w & sent_count_mask;
            if ((n != 0 && (w >> 32) != *key) || n == sent_count_mask) break;
            // A failed exchange reloads w, so a fold or another thread's increment in between is
            // re-checked.
            if (s.sent.compare_exchange_weak(w, (std::uint64_t{*key} << 32) | (n + 1),
                                             std::memory_order_acq_rel, std::memory_order_relaxed))
                return;
        }
    }
    // Another second (or a time the word cannot hold): what the shard holds goes into the
    // window, then this message.
    std::lock_guard l(cmd_lock_);
    fold_sent(s);
    count_sent(time, 1);
}

void DashboardCounters::on_error(const std::string& device, const std::string& detail,
                                 const std::string& ip, std::int64_t time) {
    std::lock_guard l(lists_lock_);
    error_log_.append_dict(ErrorEntry{device, detail, ip, time});
}

// Pending shard counts are folded first so they reach their buckets before the oldest one is
// dropped; returns whether the window slid.
bool DashboardCounters::move_received_window(std::int64_t now_s) {
    std::lock_guard l(lock_);
    fold_all_received();
    return move(recv_, now_s);
}

bool DashboardCounters::move_sent_window(std::int64_t now_s) {
    std::lock_guard l(cmd_lock_);
    fold_all_sent();
    return move(sent_, now_s);
}

// Each reader folds first, so the copy includes counts still waiting in shards.
std::vector<Bucket> DashboardCounters::list_of_dicts() const {
    std::lock_guard l(lock_);
    fold_all_received();
    return recv_.buckets;
}
std::vector<Bucket> DashboardCounters::cmd_list_of_dicts() const {
    std::lock_guard l(cmd_lock_);
    fold_all_sent();
    return sent_.buckets;
}
std::int64_t DashboardCounters::init_start_timestamp() const {
    std::lock_guard l(lock_);
    fold_all_received();
    return recv_.start;
}
std::int64_t DashboardCounters::cmd_init_start_timestamp() const {
    std::lock_guard l(cmd_lock_);
    fold_all_sent();
    return sent_.start;
}

namespace {
std::int64_t sum(const std::vector<Bucket>& buckets) {
    return std::accumulate(buckets.begin(), buckets.end(), std::int64_t{0},
                           [](std::int64_t s, const Bucket& b) { return s + b.count; });
}
}  // namespace

std::int64_t DashboardCounters::received_total() const {
    std::lock_guard l(lock_);
    fold_all_received();
    return sum(recv_.buckets);
}
std::int64_t DashboardCounters::sent_total() const {
    std::lock_guard l(cmd_lock_);
    fold_all_sent();
    return sum(sent_.buckets);
}
std::int64_t DashboardCounters::active_connect() const {
    std::lock_guard l(lists_lock_);
    return active_connect_;
}
std::int64_t DashboardCounters::deactive_connect() const {
    std::lock_guard l(lists_lock_);
    return deactive_connect_;
}
std::int64_t DashboardCounters::received_since_start() const {
    std::lock_guard l(lock_);
    fold_all_received();
    return received_since_start_;
}
std::int64_t DashboardCounters::sent_since_start() const {
    std::lock_guard l(cmd_lock_);
    fold_all_sent();
    return sent_since_start_;
}
std::vector<DeviceEntry> DashboardCounters::connect_buffer() const {
    std::lock_guard l(lists_lock_);
    return connect_buffer_.get_buffer();
}
std::vector<DeviceEntry> DashboardCounters::disconnect_buffer() const {
    std::lock_guard l(lists_lock_);
    return disconnect_buffer_.get_buffer();
}
std::vector<MessageEntry> DashboardCounters::recv_publish() const {
    // The newest of every shard's newest messages.
    std::vector<std::pair<std::uint64_t, MessageEntry>> all;
    for (auto& s : shards_) {
        std::lock_guard l(s.lock);
        s.recent.collect(all);
    }
    // received_seq_ orders messages across all shards, so a descending sort cut to packet_size
    // keeps the newest overall, newest first.
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<MessageEntry> out;
    for (std::size_t i = 0; i < all.size() && i < packet_size; ++i)
        out.push_back(std::move(all[i].second));
    return out;
}
std::vector<ErrorEntry> DashboardCounters::error_log() const {
    std::lock_guard l(lists_lock_);
    return error_log_.get_buffer();
}

void DashboardCounters::install_received(std::vector<Bucket> buckets) {
    std::lock_guard l(lock_);
    // Pending counts go into received_since_start_ and the buckets being replaced, not into the
    // new ones.
    fold_all_received();
    install(recv_, std::move(buckets));
}
void DashboardCounters::install_sent(std::vector<Bucket> buckets) {
    std::lock_guard l(cmd_lock_);
    fold_all_sent();
    install(sent_, std::move(buckets));
}
void DashboardCounters::set_active_connect(std::int64_t n) {
    std::lock_guard l(lists_lock_);
    active_connect_ = n;
}
void DashboardCounters::set_disconnected(std::vector<std::string> client_ids) {
    std::lock_guard l(lists_lock_);
    // Duplicate ids collapse, so the disconnected count is the number of distinct ids.
    disconnected_ = std::unordered_set<std::string>(std::make_move_iterator(client_ids.begin()),
                                                    std::make_move_iterator(client_ids.end()));
    deactive_connect_ = static_cast<std::int64_t>(disconnected_.size());
}
void DashboardCounters::append_connected(DeviceEntry e) {
    std::lock_guard l(lists_lock_);
    connect_buffer_.append_dict(std::move(e));
}
void DashboardCounters::append_disconnected(DeviceEntry e) {
    std::lock_guard l(lists_lock_);
    disconnect_buffer_.append_dict(std::move(e));
}
void DashboardCounters::append_error(ErrorEntry e) {
    std::lock_guard l(lists_lock_);
    error_log_.append_dict(std::move(e));
}
void DashboardCounters::append_received(MessageEntry e) {
    Shard& s = own_shard();
    std::lock_guard l(s.lock);
    s.recent.append(std::move(e), received_seq_.fetch_add(1, std::memory_order_relaxed));
}
// Gives true to the first caller only; each later call gets false.
bool DashboardCounters::claim_fill() {
    std::lock_guard l(lists_lock_);
    if (broker_dashboard_) return false;
    broker_dashboard_ = true;
    return true;
}
bool DashboardCounters::broker_dashboard() const {
    std::lock_guard l(lists_lock_);
    return broker_dashboard_;
}
bool DashboardCounters::claim_disconnected_fill() {
    // The exchange gives true to exactly one caller across threads.
    return !disconnected_filled_.exchange(true);
}
bool DashboardCounters::disconnected_filled() const {
    return disconnected_filled_.load();
}

DashboardCounters& counters() {
    // Built on the first call: metric_enabled picks 12 or 6 buckets, and the current epoch second
    // starts both windows.
    static DashboardCounters instance(base::globalvar::settings().metric_enabled, base::epoch_s());
    return instance;
}

void start_threads() {
    static std::once_flag once;
    // Runs once per process; each thread sleeps 15 seconds and then tries a slide, which happens
    // only once min_in_sec() has passed.
    std::call_once(once, [] {
        DashboardCounters& c = counters();
        auto loop = [&c](bool received) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(15));
                std::int64_t now = base::epoch_s();
                if (received)
                    c.move_received_window(now);
                else
                    c.move_sent_window(now);
            }
        };
        // A start failure is logged, not rethrown; if the first start throws, the sent thread is
        // not started either.
        try {
            base::process_threads().start("dashboard_received", [loop] { loop(true); });
            base::process_threads().start("dashboard_sent", [loop] { loop(false); });
        } catch (const std::exception& e) {
            LOGP_ERROR("{}", e.what());
        }
    });
}

}  // namespace live::dashboard_cache

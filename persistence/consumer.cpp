#include "persistence/consumer.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/logging.h"
#include "persistence/exchange_codes.h"
#include "persistence/message_delivery.h"
#include "persistence/sort_records.h"

namespace persistence {

bool timeup(std::int64_t last_flush_s) {
    return base::epoch_s() - last_flush_s >= 5;
}

bool Batch::empty() const {
    return size() == 0;
}

std::size_t Batch::size() const {
    return clean_session_data_v4_log.size() + clientlog.size() + will_clientlog.size() +
           will_log.size() + activesubscriptions.size() + subunsublog.size() + recvlog.size() +
           retained_wills.size() + sentlog.size() + update_recvlog.size() + update_sendlog.size() +
           update_sub_unsub_log.size() + disconnlog.size() + disconn_clean_log.size() +
           disconnv5log.size() + cleansessionv5log.size() + qverr_log.size();
}

std::vector<const MessageAckEntry*> decisive_acks(const std::vector<MessageAckEntry>& acks) {
    std::map<std::pair<std::string, std::int64_t>, std::size_t> at;
    std::vector<const MessageAckEntry*> out;
    for (const auto& e : acks) {
        auto [it, fresh] = at.try_emplace({e.client_id, e.packet_id}, out.size());
        if (fresh)
            out.push_back(&e);
        else if (out[it->second]->status != status_complete)
            out[it->second] = &e;
    }
    return out;
}

bool acknowledged_in_flight(const MessageEntry& e, bool sent) {
    if (e.status != 1) return false;
    return !sent ||
           !(e.send_or_recv == 0 && (e.confirmation_type == 1 || e.confirmation_type == 2));
}

namespace {

void fold_into(std::vector<MessageEntry>& messages, const std::vector<MessageAckEntry>& acks,
               bool sent, bool payload_to_db) {
    if (messages.empty() || acks.empty()) return;
    std::map<std::pair<std::string, std::int64_t>, const MessageAckEntry*> decisive;
    for (const MessageAckEntry* a : decisive_acks(acks))
        decisive.emplace(std::make_pair(a->client_id, a->packet_id), a);
    std::erase_if(messages, [&](MessageEntry& m) {
        if (m.qos == 0 || !acknowledged_in_flight(m, sent)) return false;
        const auto it = decisive.find({m.client_id, m.packet_id});
        if (it == decisive.end()) return false;
        const MessageAckEntry& a = *it->second;
        if (!payload_to_db && a.status == status_complete) return true;
        m.confirmation_type = a.confirmation_type;
        m.status = a.status;
        m.time = a.time;
        m.send_or_recv = a.send_or_recv;
        return false;
    });
}

}  // namespace

void fold_acknowledgements(Batch& b, bool payload_to_db) {
    fold_into(b.recvlog, b.update_recvlog, false, payload_to_db);
    fold_into(b.sentlog, b.update_sendlog, true, payload_to_db);
}

namespace {

// The steps of one batch's transaction (or, where the back end lost it, of one after another),
// each run when its lists hold entries; each answers whether the batch may go on. The lists of
// a step written on its own are emptied at once; in one transaction they are emptied once it is
// committed (let_go), since a rollback takes their entries back.
class Steps {
public:
    explicit Steps(bool one_transaction) : one_transaction_(one_transaction) {}

    template <class Fn, class... Lists>
    bool operator()(Fn&& fn, Lists&... lists) {
        if ((lists.empty() && ...)) return true;
        if (fn() == StepResult::retry) return false;
        if (one_transaction_)
            written_.push_back([&lists...] { (lists.clear(), ...); });
        else
            (lists.clear(), ...);
        return true;
    }
    void let_go() {
        for (const auto& f : written_) f();
        written_.clear();
    }

private:
    bool one_transaction_;
    std::vector<std::function<void()>> written_;
};

bool write_sent(Steps& step, Writer& w, std::vector<MessageEntry>& sent,
                std::vector<MessageAckEntry>& acks) {
    return step([&] { return w.setsentmap(sent); }, sent) &&
           step([&] { return w.setupdatesend(acks); }, acks);
}

// From this many sent rows and acknowledgements of sent messages in a batch, they are written
// in slices at once (below it a slice's own commit and thread cost about what they save).
constexpr std::size_t sent_slices_from = 512;

// Whether the batch's sent rows and their acknowledgements are written in slices: the back end
// takes more than one connection at once, they are many, and they are of two clients or more.
bool in_slices(const Batch& b, const Writer& w) {
    if (w.batch_connections() < 2 || b.sentlog.size() + b.update_sendlog.size() < sent_slices_from)
        return false;
    const std::string* first = nullptr;
    const auto another = [&](const std::string& id) {
        if (!first) first = &id;
        return id != *first;
    };
    return std::any_of(b.sentlog.begin(), b.sentlog.end(),
                       [&](const MessageEntry& e) { return another(e.client_id); }) ||
           std::any_of(b.update_sendlog.begin(), b.update_sendlog.end(),
                       [&](const MessageAckEntry& e) { return another(e.client_id); });
}

// The sent rows and acknowledgements of sent messages of some of a batch's clients.
struct SentSlice {
    std::vector<MessageEntry> sent;
    std::vector<MessageAckEntry> acks;
};

// Moves the entries into at most `n` slices of about the same size, every entry of one client
// into one slice, in the order of the lists (the rows and acknowledgements of one client touch
// only that client's rows, so slices touch rows apart).
std::vector<SentSlice> split_by_client(std::vector<MessageEntry>& sent,
                                       std::vector<MessageAckEntry>& acks, std::size_t n) {
    std::vector<std::pair<std::size_t, std::string>> clients;  // entries, client id
    std::unordered_map<std::string, std::size_t> at;
    const auto count = [&](const std::string& id) {
        const auto [it, fresh] = at.try_emplace(id, clients.size());
        if (fresh) clients.emplace_back(0, id);
        ++clients[it->second].first;
    };
    for (const auto& e : sent) count(e.client_id);
    for (const auto& e : acks) count(e.client_id);
    std::stable_sort(clients.begin(), clients.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<SentSlice> slices(std::min(std::max<std::size_t>(n, 1), clients.size()));
    std::vector<std::size_t> load(slices.size(), 0);
    std::unordered_map<std::string, std::size_t> slice_of;
    for (const auto& [entries, id] : clients) {
        const auto p =
            static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        slice_of[id] = p;
        load[p] += entries;
    }
    for (auto& e : sent) slices[slice_of.at(e.client_id)].sent.push_back(std::move(e));
    for (auto& e : acks) slices[slice_of.at(e.client_id)].acks.push_back(std::move(e));
    sent.clear();
    acks.clear();
    return slices;
}

// Writes the batch's sent rows and acknowledgements of sent messages in slices by client, each
// slice on a connection of its own, at the same time (Writer::write_batches). What a slice did
// not write (all of it when it answered retry in one transaction) goes back into the batch;
// false when a slice answered retry.
bool write_sent_in_slices(Batch& b, Writer& w, const Writer::WhileWriting& meanwhile) {
    std::vector<SentSlice> slices =
        split_by_client(b.sentlog, b.update_sendlog, w.batch_connections());
    std::vector<std::optional<Steps>> steps(slices.size());
    std::vector<std::function<bool(bool)>> batches;
    for (std::size_t i = 0; i < slices.size(); ++i)
        batches.emplace_back([&, i](bool in_one) {
            steps[i].emplace(in_one);
            return write_sent(*steps[i], w, slices[i].sent, slices[i].acks);
        });
    const std::vector<StepResult> results = w.write_batches(batches, meanwhile);
    bool ok = true;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (results[i] == StepResult::retry)
            ok = false;
        else if (steps[i])
            steps[i]->let_go();
        std::move(slices[i].sent.begin(), slices[i].sent.end(), std::back_inserter(b.sentlog));
        std::move(slices[i].acks.begin(), slices[i].acks.end(),
                  std::back_inserter(b.update_sendlog));
    }
    return ok;
}

}  // namespace

bool updatedb(Batch& b, Writer* w, const Writer::WhileWriting& meanwhile) {
    if (!w) {
        if (!b.empty())
            LOGP_ERROR("{}", "no writer module is bound for this back end; batch dropped");
        b.clear();
        return true;
    }
    // Clients whose connect with a persistent session this batch stores: once it is written,
    // their stored messages are due at once (the delivery's send loop takes them up).
    std::vector<std::string> resumed;
    const auto note_resumed = [&](const std::vector<ClientEntry>& connects, StepResult r) {
        if (r == StepResult::retry) return r;
        for (const auto& c : connects)
            if (c.clean_session == 0 && c.connect_status == 2) resumed.push_back(c.client_id);
        return r;
    };
    struct Notify {
        std::vector<std::string>& ids;
        ~Notify() {
            if (!ids.empty()) clients_connected(ids);
        }
    } notify{resumed};
    try {
        fold_acknowledgements(b, w->payload_to_db());
        // The rows that every later step refers to: sessions cleared, clients, wills,
        // subscriptions, received messages and retained wills.
        const auto before_sent = [&](Steps& step) {
            resumed.clear();  // a run before this one was rolled back
            return step([&] { return w->clean_session_from_db(b.clean_session_data_v4_log); },
                        b.clean_session_data_v4_log) &&
                   step([&] { return note_resumed(b.clientlog, w->setconnclientmap(b.clientlog)); },
                        b.clientlog) &&
                   step(
                       [&] {
                           return note_resumed(b.will_clientlog,
                                               w->setwillmap(b.will_clientlog, b.will_log));
                       },
                       b.will_clientlog, b.will_log) &&
                   step([&] { return w->setsubmap(b.activesubscriptions, b.subunsublog); },
                        b.activesubscriptions, b.subunsublog) &&
                   step([&] { return w->setrecvmap(b.recvlog); }, b.recvlog) &&
                   step([&] { return w->setretainedwill(b.retained_wills); }, b.retained_wills);
        };
        // The acknowledgements of received messages and of subscriptions, then the
        // disconnects and their clean-ups, then the engine's errors.
        const auto after_sent = [&](Steps& step) {
            return step([&] { return w->setupdaterecv(b.update_recvlog); }, b.update_recvlog) &&
                   step([&] { return w->setupdatesubunsublog(b.update_sub_unsub_log); },
                        b.update_sub_unsub_log) &&
                   step([&] { return w->setdisconnclientmap(b.disconnlog); }, b.disconnlog) &&
                   step([&] { return w->setdisconn_cleanmap(b.disconn_clean_log); },
                        b.disconn_clean_log) &&
                   step([&] { return w->setdisconnclientv5map(b.disconnv5log); }, b.disconnv5log) &&
                   step([&] { return w->setcleansessionv5map(b.cleansessionv5log); },
                        b.cleansessionv5log) &&
                   step([&] { return w->setqverrzt(b.qverr_log); }, b.qverr_log);
        };
        // Steps written as one batch (Writer::write_batch); false when it answered retry: in
        // one transaction nothing of them was written and they all wait, step by step the
        // steps written are gone from the batch already.
        bool one_transaction = false;
        const auto write = [&](const std::function<bool(Steps&)>& body) {
            std::optional<Steps> s;
            const StepResult r = w->write_batch([&](bool in_one) {
                one_transaction = in_one;
                s.emplace(in_one);
                return body(*s);
            });
            if (r == StepResult::retry) return false;
            if (s) s->let_go();
            return true;
        };
        if (!in_slices(b, *w)) {
            if (!write([&](Steps& s) {
                    return before_sent(s) && write_sent(s, *w, b.sentlog, b.update_sendlog) &&
                           after_sent(s);
                })) {
                if (one_transaction) resumed.clear();
                return false;
            }
        } else {
            // Many sent rows on several connections at once: once the rows they refer to are
            // committed, and before anything that comes after them (a disconnect's clean-up
            // sets the client's unfinished rows aside) is written.
            if (!write(before_sent)) {
                if (one_transaction) resumed.clear();
                return false;
            }
            if (!write_sent_in_slices(b, *w, meanwhile) || !write(after_sent)) return false;
        }
        b.clear();
        return true;
    } catch (const std::exception& e) {
        // The operations catch their own failures; whatever still gets here ends the batch.
        LOGP_ERROR("{}", e.what());
        b.clear();
        return true;
    }
}

namespace {
constexpr auto retry_backoff = std::chrono::seconds(1);
// How long a SUBACK or UNSUBACK result waits for the log entries of its packet.
constexpr auto sub_ack_wait = std::chrono::seconds(30);
}  // namespace

EventWriter::EventWriter(Writer* writer) : writer_(writer), last_flush_s_(base::epoch_s()) {}

bool EventWriter::backing_off() const {
    return kept() && std::chrono::steady_clock::now() < retry_at_;
}

bool EventWriter::due(bool queue_was_empty) const {
    if (backing_off()) return false;
    return queue_was_empty || timeup(last_flush_s_) || kept();
}

std::chrono::milliseconds EventWriter::retry_in() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        retry_at_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::size_t EventWriter::waiting_entries() const {
    std::size_t n = current_.size();
    for (const auto& b : kept_) n += b.size();
    return n;
}

bool EventWriter::holds_retained_will(const std::string& topic) const {
    return std::any_of(current_.retained_wills.begin(), current_.retained_wills.end(),
                       [&](const RetainedWillEntry& e) { return e.topic == topic; });
}

void EventWriter::close_current() {
    clients_.clear();
    received_acks_.clear();
    sent_acks_.clear();
    ++batches_;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(sub_acks_, [&](const auto& kv) { return now - kv.second.at > sub_ack_wait; });
}

void EventWriter::flush(const Writer::WhileWriting& meanwhile) {
    if (backing_off()) return;
    bool ok = true;
    while (ok && kept()) {
        ok = updatedb(kept_.front(), writer_, meanwhile);
        if (ok) kept_.pop_front();
    }
    if (ok && !current_.empty()) {
        // Closed before it is written: what `meanwhile` sorts goes into the next batch.
        Batch writing = std::move(current_);
        current_.clear();
        close_current();
        ok = updatedb(writing, writer_, meanwhile);
        if (!ok) kept_.push_back(std::move(writing));
    }
    if (!ok) retry_at_ = std::chrono::steady_clock::now() + retry_backoff;
    last_flush_s_ = base::epoch_s();
}

void EventWriter::cut() {
    if (!backing_off()) flush();
    // Still open: a back-off was in the way, or an older kept batch failed again just now.
    if (current_.empty()) return;
    kept_.push_back(std::move(current_));
    current_.clear();
    close_current();
}

bool EventWriter::needs_cut(const events::EventRecord& record) const {
    if (is_connect(record)) {
        const std::string& id = std::holds_alternative<events::ConnectEvent>(record)
                                    ? std::get<events::ConnectEvent>(record).clientid
                                    : std::get<events::WillEvent>(record).clientid;
        return holds_client(id);
    }
    if (const auto* r = std::get_if<events::ReceivedEvent>(&record))
        return (r->retain == 1 && holds_retained_will(r->topic)) ||
               (r->qos > 0 && received_acks_.count({r->clientid, r->packetid}));
    if (const auto* s = std::get_if<events::SentEvent>(&record))
        return s->qos > 0 && sent_acks_.count({s->clientid, s->packetid});
    return false;
}

void EventWriter::take(const events::EventRecord& record) {
    if (needs_cut(record)) cut();
    const std::size_t sub_acks = current_.update_sub_unsub_log.size();
    const std::size_t received_acks = current_.update_recvlog.size();
    const std::size_t sent_acks = current_.update_sendlog.size();
    const std::string client = sort_record(current_, record);
    if (current_.update_recvlog.size() > received_acks)
        received_acks_.insert(
            {current_.update_recvlog.back().client_id, current_.update_recvlog.back().packet_id});
    if (current_.update_sendlog.size() > sent_acks)
        sent_acks_.insert(
            {current_.update_sendlog.back().client_id, current_.update_sendlog.back().packet_id});
    sorted(record, sub_acks);
    if (!client.empty()) note_client(client);
}

void EventWriter::sorted(const events::EventRecord& record, std::size_t sub_acks_before) {
    auto& acks = current_.update_sub_unsub_log;
    const auto now = std::chrono::steady_clock::now();
    if (acks.size() > sub_acks_before) {
        const SubUnsubAckEntry& e = acks.back();
        sub_acks_[{e.client_id, e.packet_id}] = {e, batches_, now};
        return;
    }
    const std::string* client = nullptr;
    std::int64_t packet_id = 0;
    if (const auto* s = std::get_if<events::SubscribeEvent>(&record)) {
        client = &s->clientid;
        packet_id = s->packetid;
    } else if (const auto* u = std::get_if<events::UnsubscribeEvent>(&record)) {
        client = &u->clientid;
        packet_id = u->packetid;
    }
    if (!client || client->empty() || packet_id == 0) return;
    auto it = sub_acks_.find({*client, packet_id});
    // In the same batch the result is written after the log rows anyway.
    if (it == sub_acks_.end() || it->second.batch == batches_) return;
    if (now - it->second.at > sub_ack_wait) {
        sub_acks_.erase(it);
        return;
    }
    acks.push_back(it->second.entry);
    it->second.batch = batches_;
}

}  // namespace persistence

#include "persistence/consumer.h"

#include <algorithm>
#include <map>
#include <thread>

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

// Runs one step when its lists hold entries; true when the batch may go on. `let_go`: the
// step's lists are emptied once it is written (it runs in a transaction of its own).
template <class Fn, class... Lists>
bool step(bool let_go, Fn&& fn, Lists&... lists) {
    if ((lists.empty() && ...)) return true;
    if (fn() == StepResult::retry) return false;
    if (let_go) (lists.clear(), ...);
    return true;
}

}  // namespace

bool updatedb(Batch& b, Writer* w) {
    if (!w) {
        if (!b.empty())
            LOGP_ERROR("{}", "no writer module is bound for this back end; batch dropped");
        b.clear();
        return true;
    }
    // Clients whose connect with a persistent session this batch stores: once it is written,
    // their stored messages are due at once (the delivery's send loop takes them up).
    std::vector<std::string> resumed;
    bool one_transaction = false;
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
        const auto steps = [&](bool in_one) {
            one_transaction = in_one;
            resumed.clear();  // a run before this one was rolled back
            const bool g = !in_one;
            return step(
                       g, [&] { return w->clean_session_from_db(b.clean_session_data_v4_log); },
                       b.clean_session_data_v4_log) &&
                   step(
                       g,
                       [&] { return note_resumed(b.clientlog, w->setconnclientmap(b.clientlog)); },
                       b.clientlog) &&
                   step(
                       g,
                       [&] {
                           return note_resumed(b.will_clientlog,
                                               w->setwillmap(b.will_clientlog, b.will_log));
                       },
                       b.will_clientlog, b.will_log) &&
                   step(
                       g, [&] { return w->setsubmap(b.activesubscriptions, b.subunsublog); },
                       b.activesubscriptions, b.subunsublog) &&
                   step(
                       g, [&] { return w->setrecvmap(b.recvlog); }, b.recvlog) &&
                   step(
                       g, [&] { return w->setretainedwill(b.retained_wills); }, b.retained_wills) &&
                   step(
                       g, [&] { return w->setsentmap(b.sentlog); }, b.sentlog) &&
                   step(
                       g, [&] { return w->setupdaterecv(b.update_recvlog); }, b.update_recvlog) &&
                   step(
                       g, [&] { return w->setupdatesend(b.update_sendlog); }, b.update_sendlog) &&
                   step(
                       g, [&] { return w->setupdatesubunsublog(b.update_sub_unsub_log); },
                       b.update_sub_unsub_log) &&
                   step(
                       g, [&] { return w->setdisconnclientmap(b.disconnlog); }, b.disconnlog) &&
                   step(
                       g, [&] { return w->setdisconn_cleanmap(b.disconn_clean_log); },
                       b.disconn_clean_log) &&
                   step(
                       g, [&] { return w->setdisconnclientv5map(b.disconnv5log); },
                       b.disconnv5log) &&
                   step(
                       g, [&] { return w->setcleansessionv5map(b.cleansessionv5log); },
                       b.cleansessionv5log) &&
                   step(
                       g, [&] { return w->setqverrzt(b.qverr_log); }, b.qverr_log);
        };
        if (w->write_batch(steps) == StepResult::retry) {
            // In one transaction nothing was written: the whole batch waits. Step by step,
            // the steps written are gone from it already.
            if (one_transaction) resumed.clear();
            return false;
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

void EventWriter::flush() {
    if (backing_off()) return;
    bool ok = true;
    while (ok && kept()) {
        ok = updatedb(kept_.front(), writer_);
        if (ok) kept_.pop_front();
    }
    if (ok && !current_.empty()) {
        ok = updatedb(current_, writer_);
        if (!ok) kept_.push_back(std::move(current_));
        current_.clear();
        close_current();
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

void EventWriter::take(const events::EventRecord& record) {
    if (is_connect(record)) {
        const std::string& id = std::holds_alternative<events::ConnectEvent>(record)
                                    ? std::get<events::ConnectEvent>(record).clientid
                                    : std::get<events::WillEvent>(record).clientid;
        if (holds_client(id)) cut();
    } else if (const auto* r = std::get_if<events::ReceivedEvent>(&record)) {
        if ((r->retain == 1 && holds_retained_will(r->topic)) ||
            (r->qos > 0 && received_acks_.count({r->clientid, r->packetid})))
            cut();
    } else if (const auto* s = std::get_if<events::SentEvent>(&record)) {
        if (s->qos > 0 && sent_acks_.count({s->clientid, s->packetid})) cut();
    }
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

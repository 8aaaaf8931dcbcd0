#include "cluster_monitor/cluster_monitor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/logging.h"
#include "base/process_threads.h"
#include "base/settings.h"
#include "broker/broker_object.h"
#include "broker/engine_loader.h"
#include "datastore/store.h"
#include "persistence/dbupdate.h"

namespace cluster_monitor {
namespace {

std::mutex g_mutex;
std::shared_ptr<PeerLinks> g_links;

// The client ids the engine holds connected now (empty without an engine).
std::vector<std::string> engine_connected_clients() {
    std::vector<std::string> ids;
    if (!broker::engine_installed() || !broker::engine_api().list_connected_clients) return ids;
    broker::engine_api().list_connected_clients(
        [](void* ctx, const char* id, size_t len) {
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(id, len);
        },
        &ids);
    return ids;
}

}  // namespace

std::shared_ptr<PeerLinks> peer_links() {
    std::lock_guard l(g_mutex);
    return g_links;
}

void job_to_run() {
    if (!broker::mqtt_broker()) throw std::runtime_error("no broker object registered");
    persistence::Writer* writer = persistence::dbupdate();
    if (!writer) throw std::runtime_error("no writer module bound");
    auto links = peer_links();
    if (!links) throw std::runtime_error("no cluster links installed");
    bool failed = false;
    bool was_down = false;
    const std::set<std::string> peers = writer->monitor_broker_status(
        base::globalvar::settings().monitoring_interval, &failed, &was_down);
    // A peer that found this broker silent set it down and its connected clients with it; the
    // clients are still here, so their rows say so again (the stored-message delivery serves
    // only clients marked connected).
    if (was_down) {
        const std::int64_t restored = writer->restore_connected_clients(engine_connected_clients());
        base::logger_p->info(
            "IBC: this broker was set down by a peer; connected clients restored: {}", restored);
    }
    // A failed pass (the database out of reach a moment) says nothing about the peers: their
    // links stay as they are, reconnecting by themselves, until a pass reads the table again.
    // Taken for "no peers", it would stop every link of the cluster and drop what they carry.
    if (failed) {
        base::logger_p->info("IBC: heartbeat failed; links kept as they are");
        return;
    }
    links->update_cluster(peers);
}

void broker_monitor() {
    auto logged = [](const char* kind, int line, const char* text) {
        LOGP_ERROR("{}:{}:{}\n{}", kind, __FILE_NAME__, line, text);
    };
    // The passes keep their own timer on this thread: no job of the shared scheduler (a rule's,
    // an extension's, however long it runs) can hold a heartbeat up. A pass that overran its
    // period is followed by the next at once.
    const auto period = std::chrono::seconds(base::globalvar::settings().heartbeat_interval);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += period;
        try {
            job_to_run();
        } catch (const std::exception& e) {
            logged(typeid(e).name(), __LINE__, e.what());
        }
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}

namespace {

// The broker_ip of a client's row while it is connected (connect state 2).
ClientLocator client_locator(std::shared_ptr<datastore::Store> store) {
    if (!store) return {};
    return [store](const std::string& clientid) -> std::optional<std::string> {
        datastore::Lease c = store->lease();
        auto rows = c->query(
            "SELECT broker_ip FROM customer_x_clients WHERE client_id = ? AND connect_status = 2",
            {clientid});
        if (rows.rows.empty() || rows.rows[0].is_null(0)) return std::nullopt;
        return rows.rows[0].text(0);
    };
}

}  // namespace

void enable_broker_monitor(std::shared_ptr<datastore::Store> store) {
    try {
        const base::globalvar::Settings& s = base::globalvar::settings();
        if (!s.persistence_enabled) {
            LOGP_ERROR(
                "Cluster mode needs relational persistence: the cluster monitor is not started");
            return;
        }
        auto links =
            std::make_shared<PeerLinks>(paho_links(link_settings(s)), client_locator(store));
        {
            std::lock_guard l(g_mutex);
            if (g_links) g_links->clear();
            g_links = links;
        }
        cluster::set_cluster_link(links);
        base::process_threads().start("broker_monitor", [] { broker_monitor(); });
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace cluster_monitor

#include "cluster/cluster_monitor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "base/job_scheduler.h"
#include "base/logging.h"
#include "base/process_threads.h"
#include "base/settings.h"
#include "broker/broker_object.h"
#include "datastore/store.h"
#include "dbupdate.h"

namespace cluster {
namespace {

std::mutex g_mutex;
std::shared_ptr<PeerLinks> g_links;

// The scheduler is polled every 5 s, or as often as a shorter heartbeat needs.
std::chrono::seconds poll_period() {
    return std::chrono::seconds(std::min(5, globalvar::settings().heartbeat_interval));
}

}  // namespace

std::shared_ptr<PeerLinks> peer_links() {
    std::lock_guard l(g_mutex);
    return g_links;
}

void job_to_run() {
    if (!bridge::mqtt_broker()) throw std::runtime_error("no broker object registered");
    persistence::Writer* writer = persistence::dbupdate();
    if (!writer) throw std::runtime_error("no writer module bound");
    auto links = peer_links();
    if (!links) throw std::runtime_error("no cluster links installed");
    bool failed = false;
    const std::set<std::string> peers =
        writer->monitor_broker_status(globalvar::settings().monitoring_interval, &failed);
    // A failed pass (the database out of reach a moment) says nothing about the peers: their
    // links stay as they are, reconnecting by themselves, until a pass reads the table again.
    // Taken for "no peers", it would stop every link of the cluster and drop what they carry.
    if (failed) {
        logger_p->info("IBC: heartbeat failed; links kept as they are");
        return;
    }
    links->update_cluster(peers);
}

void broker_monitor() {
    auto logged = [](const char* kind, int line, const char* text) {
        LOGP_ERROR("{}:{}:{}\n{}", kind, __FILE_NAME__, line, text);
    };
    try {
        job_to_run();
    } catch (const std::exception& e) {
        logged(typeid(e).name(), __LINE__, e.what());
    }
    lumora::job_scheduler().every_seconds(globalvar::settings().heartbeat_interval, job_to_run,
                                          "cluster_heartbeat");
    for (;;) {
        try {
            lumora::job_scheduler().run_pending();
        } catch (const std::exception& e) {
            logged(typeid(e).name(), __LINE__, e.what());
        }
        std::this_thread::sleep_for(poll_period());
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
        const globalvar::Settings& s = globalvar::settings();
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
        set_cluster_link(links);
        lumora::process_threads().start("broker_monitor", [] { broker_monitor(); });
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace cluster

/*
 * Holds the process-wide cluster link behind a mutex, so the link can be set and fetched from
 * different threads.
 */
#include "cluster/cluster_links.h"

#include <mutex>

#include "base/logging.h"

namespace cluster {
namespace {

std::mutex g_mutex;
std::shared_ptr<ClusterLink> g_link;

// Cluster links before the cluster monitor installs the real ones: nothing to send to.
class NoClusterLink final : public ClusterLink {
public:
    void publish_to_cluster_v4(const std::string& topic, const std::string&, int, int) override {
        base::logger_p->debug("IBC: no peer links; not sent to Topic:{}", topic);
    }
    void publish_to_cluster_v5(const std::string& topic, const std::string&, int,
                               const std::optional<std::string>&, int) override {
        base::logger_p->debug("IBC: no peer links; not sent to Topic:{}", topic);
    }
};

}  // namespace

void set_cluster_link(std::shared_ptr<ClusterLink> link) {
    std::lock_guard lock(g_mutex);
    g_link = std::move(link);
}

std::shared_ptr<ClusterLink> cluster_link() {
    std::lock_guard lock(g_mutex);
    // Created on first use, and again after set_cluster_link(nullptr). Callers hold a shared_ptr
    // copy, so a replaced link lives until they drop it.
    if (!g_link) g_link = std::make_shared<NoClusterLink>();
    return g_link;
}

}  // namespace cluster

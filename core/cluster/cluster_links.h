#pragma once
// The cluster links as the rest of the broker uses them: publish a message to the peer brokers,
// with MQTT 3.1.1 or MQTT 5 framing. The real links live with the cluster monitor, which
// installs them in cluster mode; until then a stand-in sends nothing (and logs at DEBUG).

#include <memory>
#include <optional>
#include <string>

namespace cluster {

class ClusterLink {
public:
    virtual ~ClusterLink() = default;
    virtual void publish_to_cluster_v4(const std::string& topic, const std::string& message,
                                       int retain) = 0;
    virtual void publish_to_cluster_v5(const std::string& topic, const std::string& message,
                                       int retain,
                                       const std::optional<std::string>& properties) = 0;
};

// The process's links; nullptr puts the stand-in back. Safe from any thread.
void set_cluster_link(std::shared_ptr<ClusterLink> link);
std::shared_ptr<ClusterLink> cluster_link();

}  // namespace cluster

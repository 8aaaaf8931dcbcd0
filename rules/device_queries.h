#pragma once
// The two device lookups the timer rules need: the connected clients (the device list with
// the status "act", no search text, read page by page) and the QoS of one client's
// subscription to exactly one topic name (getqos).
//
// Each device entry also carries the broker_ip of the client's stored row: in a cluster
// every node sees every connected client in the shared database, and only the node the
// client is connected to publishes its timer messages.
//
// ConsoleDevices answers them with the console queries (console_queries/queries.h), so the
// timer rules see the same devices the console lists: the API pseudo-clients are never a
// target.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace console_queries {
class Queries;
}

namespace rules {

struct DeviceEntry {
    std::string client_id;
    std::string broker_ip;
};

struct DeviceList {
    std::string status = "Failed";
    int page = 1;  // number of pages of 10 entries
    std::vector<DeviceEntry> devices;
};

class DeviceQueries {
public:
    virtual ~DeviceQueries() = default;
    // status "all", "act" or "inact"; offset = (page - 1) x 10.
    virtual DeviceList get_device_list(const std::string& status,
                                       const std::optional<std::string>& search, int offset) = 0;
    // The stored QoS of the subscription of `client_id` to the filter text `topic`; 0 without
    // one.
    virtual int getqos(const std::string& client_id, const std::string& topic) = 0;
};

class ConsoleDevices : public DeviceQueries {
public:
    explicit ConsoleDevices(std::shared_ptr<console_queries::Queries> queries);
    DeviceList get_device_list(const std::string& status, const std::optional<std::string>& search,
                               int offset) override;
    int getqos(const std::string& client_id, const std::string& topic) override;

private:
    std::shared_ptr<console_queries::Queries> queries_;
};

}  // namespace rules

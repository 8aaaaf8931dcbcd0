#pragma once
// The two device lookups the timer rules need from the console queries: the connected
// clients (get_device_list with the status "act", no search text, read page by page) and
// the QoS of one client's subscription to exactly one topic name (getqos).
//
// Each device entry also carries the broker_ip of the client's stored row: in a cluster
// every node sees every connected client in the shared database, and only the node the
// client is connected to publishes its timer messages.
//
// StoredDevices is a minimal reading of the stored client tables through a connection of
// the configured back end; the console queries may hand their own implementation instead.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datastore/db.h"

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

// Runs its argument with a connection of the configured back end (see rule_source.h).
using WithConnection = std::function<void(const std::function<void(db::Connection&)>&)>;

class StoredDevices : public DeviceQueries {
public:
    explicit StoredDevices(WithConnection with_connection)
        : with_connection_(std::move(with_connection)) {}
    DeviceList get_device_list(const std::string& status, const std::optional<std::string>& search,
                               int offset) override;
    int getqos(const std::string& client_id, const std::string& topic) override;

private:
    WithConnection with_connection_;
};

}  // namespace rules

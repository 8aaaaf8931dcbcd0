/*
 * Answers the timer rules' device lookups by forwarding to console_queries::Queries and copying
 * its device list into the rules' own types.
 */
#include "rules/device_queries.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "console_queries/queries.h"

namespace rules {

ConsoleDevices::ConsoleDevices(std::shared_ptr<console_queries::Queries> queries)
    : queries_(std::move(queries)) {}

DeviceList ConsoleDevices::get_device_list(const std::string& status,
                                           const std::optional<std::string>& search, int offset) {
    const console_queries::DeviceList list = queries_->device_list(status, search, offset);
    DeviceList out;
    out.status = list.status;
    // The console's page count is 64-bit and is capped at INT_MAX so that it fits
    // DeviceList::page.
    out.page = static_cast<int>(std::min<std::int64_t>(list.page, std::numeric_limits<int>::max()));
    out.devices.reserve(list.devices.size());
    // Only the client id and broker_ip of each device are kept.
    for (const auto& d : list.devices) out.devices.push_back({d.client_id, d.broker_ip});
    return out;
}

int ConsoleDevices::getqos(const std::string& client_id, const std::string& topic) {
    return queries_->getqos(client_id, topic);
}

}  // namespace rules

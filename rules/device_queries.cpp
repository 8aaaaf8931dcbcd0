#include "device_queries.h"

#include <stdexcept>

namespace rules {

DeviceList StoredDevices::get_device_list(const std::string& status,
                                          const std::optional<std::string>& search, int offset) {
    DeviceList out;
    std::string where;
    if (status == "act")
        where = " WHERE connect_status = 2";
    else if (status == "inact")
        where = " WHERE connect_status < 2";
    else if (status != "all")
        return out;
    db::Params params;
    if (search && !search->empty()) {
        where += where.empty() ? " WHERE " : " AND ";
        where += "(client_id LIKE ? OR device_name LIKE ?)";
        params = {"%" + *search + "%", "%" + *search + "%"};
    }
    std::vector<db::Row> rows;
    with_connection_([&](db::Connection& c) {
        rows = c.query("SELECT client_id, broker_ip FROM customer_x_clients" + where +
                           " ORDER BY client_no",
                       params)
                   .rows;
    });
    // Pages of 10 from the offset; the page count is the row count divided by 10, rounded up.
    out.page = static_cast<int>((rows.size() + 9) / 10);
    for (std::size_t i = offset < 0 ? 0 : static_cast<std::size_t>(offset);
         i < rows.size() && out.devices.size() < 10; ++i)
        out.devices.push_back({rows[i].text(0), rows[i].text(1)});
    out.status = "Success";
    return out;
}

int StoredDevices::getqos(const std::string& client_id, const std::string& topic) {
    int qos = 0;
    try {
        with_connection_([&](db::Connection& c) {
            auto r = c.query(
                "SELECT s.QoS FROM active_subscriptions s"
                " JOIN customer_x_clients c ON s.client_no = c.client_no"
                " JOIN topic_details t ON s.topic_id = t.topic_id"
                " WHERE c.client_id = ? AND t.topic_name = ?",
                {client_id, topic});
            if (!r.rows.empty()) qos = static_cast<int>(r.rows[0].integer(0));
        });
    } catch (const std::exception&) {
        return 0;
    }
    return qos;
}

}  // namespace rules

#pragma once
// What the files of the data handlers share: the page offset, the failure answers, the groups.
// Internal to console/.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "console/data_handlers.h"
#include "console/handler.h"

namespace console::data {

// The row offset of the `page` argument (default 1): (page - 1) x 10.
std::int64_t page_offset(const Request& r);

using Services = std::shared_ptr<const DataServices>;

// The failure answers.
Answer invalid_data();                                // {"status":"Failed","reason":"Invalid data"}
Answer failed(std::string_view reason_json_members);  // {"status":"Failed",<members>}

// The objects a handler needs; std::runtime_error naming the missing one.
console_queries::Queries& queries_of(const DataServices& s);
commands::ConsoleCommands& broker_of(const DataServices& s);

// The groups, one file each.
void add_device_handlers(HandlerSet& set, const Services& s);     // data_handlers.cpp
void add_dashboard_handlers(HandlerSet& set, const Services& s);  // data_dashboards.cpp
void add_settings_handlers(HandlerSet& set, const Services& s);   // data_settings.cpp
void add_widget_handlers(HandlerSet& set, const Services& s);     // data_widgets.cpp

}  // namespace console::data

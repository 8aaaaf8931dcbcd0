#pragma once
// What the files of the data handlers share: argument reading, the failure guard, the groups.
// Internal to console/.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/data_handlers.h"
#include "console/handler.h"

namespace console::data {

// An argument that is missing where it is required, or not a whole number where one is needed.
struct ArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A whole-number argument: `fallback` when absent; ArgumentError when it is not a whole number.
std::int64_t whole_arg(const Request& r, std::string_view name, std::int64_t fallback);
// A required whole-number argument: ArgumentError when absent or not a whole number.
std::int64_t required_whole_arg(const Request& r, std::string_view name);
// A required text argument: ArgumentError when absent.
std::string required_arg(const Request& r, std::string_view name);
// The row offset of the `page` argument (default 1): (page - 1) x 10.
std::int64_t page_offset(const Request& r);

// An argument given with a non-empty value (after the blanks are removed).
std::optional<std::string> given_arg(const Request& r, std::string_view name);

using Services = std::shared_ptr<const DataServices>;
using Body = std::function<Answer(const DataServices&, const Request&)>;

// Adds the handler `name`, which runs `body`; any failure in it is logged at ERROR on logger_p
// with its text (the handler's name as its place) and answered with `on_failure`.
void add_guarded(HandlerSet& set, const Services& s, const char* name, Answer on_failure,
                 Body body);

// The failure answers.
Answer invalid_data();                                // {"status":"Failed","reason":"Invalid data"}
Answer failed(std::string_view reason_json_members);  // {"status":"Failed",<members>}

// The objects a handler needs; std::runtime_error naming the missing one.
console_queries::Queries& queries_of(const DataServices& s);
bridge::MQTTbroker& broker_of(const DataServices& s);

// The groups, one file each.
void add_device_handlers(HandlerSet& set, const Services& s);     // data_handlers.cpp
void add_dashboard_handlers(HandlerSet& set, const Services& s);  // data_dashboards.cpp
void add_settings_handlers(HandlerSet& set, const Services& s);   // data_settings.cpp
void add_widget_handlers(HandlerSet& set, const Services& s);     // data_widgets.cpp

}  // namespace console::data

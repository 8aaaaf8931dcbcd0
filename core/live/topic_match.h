#pragma once
#include <string_view>

namespace live {

// Topic-filter matching for the management side (the console's send-to-device, the REST
// API's subscription look-ups). The engine does its own matching for delivery; this one is
// deliberately simple: filters are not validated, "$" topics get no special treatment, and a
// "+" or "#" that does not fill a whole level is an ordinary character.
//
// Returns 1 when `filter` matches `topic`, 0 otherwise. Pure, thread-safe, never throws.
int match_filter_topic(std::string_view filter, std::string_view topic);

}  // namespace live

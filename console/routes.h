#pragma once
// The console's route table: every path the console and the REST API serve, in registration
// order, each naming its handler in the HandlerSet. The first route whose path matches the
// whole request path serves it (trailing '/' included); the custom routes of the
// custom_ui_server extension come last, so a custom path never shadows a built-in one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

inline constexpr std::string_view console_api_prefix = "/zizoz/api/v1/";
inline constexpr std::string_view rest_api_prefix = "/lumora/api/v1/";
// Every path below this prefix is a REST path (bearer token, no cookie, no Origin check).
inline constexpr std::string_view rest_path_prefix = "/lumora/api/";

struct Route {
    std::string path;
    // The path is a prefix followed by an id of one or more letters, digits or underscores
    // (the /dashboard/<id> route).
    bool with_id = false;
    std::vector<std::string> methods;  // upper case
    std::string handler;               // name in the HandlerSet
    bool open = false;                 // served without a current user

    bool allows(std::string_view method) const;
};

struct RouteMatch {
    const Route* route = nullptr;
    std::string id;  // what a with_id route captured
};

// The built-in routes followed by one CustomUI route (GET, POST) per custom path, in order.
std::vector<Route> route_table(const std::vector<std::string>& custom_paths = {});

// The first route of `table` matching `path` exactly; nothing when none does.
std::optional<RouteMatch> match_route(const std::vector<Route>& table, std::string_view path);

bool is_rest_path(std::string_view path);

}  // namespace console

/*
 * Holds the table that maps request paths to handler names and allowed methods, and finds the
 * route for a path. The built-in routes are built once into a function-local static; route_table
 * copies them and appends custom UI paths, each bound to CustomUI for GET and POST. match_route
 * scans the table in order and returns the first route whose path equals the request path, or, for
 * routes taking an id, whose path is followed by a non-empty id of letters, digits and
 * underscores. Route::allows is the separate method check on the route found.
 */
#include "console/routes.h"

#include <algorithm>
#include <cctype>

namespace console {

namespace {

const std::vector<Route>& builtin_routes() {
    // The lambda runs once on first use, and its result is shared by every later call.
    static const std::vector<Route> routes = [] {
        const std::string P(console_api_prefix);
        const std::string R(rest_api_prefix);
        using M = std::vector<std::string>;
        const M get{"GET"}, post{"POST"}, get_post{"GET", "POST"},
            get_post_delete{"GET", "POST", "DELETE"};
        // match_route returns the first hit, so order matters only where paths can overlap;
        // "/dashboard/" is the one entry taking an id.
        return std::vector<Route>{
            {"/", false, get, "RenderPage"},
            {"/login", false, get_post, "LoginHandler", true},
            {"/logout", false, get, "LogoutHandler"},
            {"/api_token", false, get_post, "APIToken"},
            // A POST: the page calls it so, and a state change never rides on a GET.
            {"/generate_api_token", false, post, "GenerateToken"},
            {"/dashboard/", true, get, "zoomwidget"},
            {"/graph/topic_count", false, get, "Graphtopiccountfn"},
            {"/getTopicList", false, get, "getTopicList"},
            {"/getTopicPublisher", false, get, "getTopicPublisher"},
            {"/getTopicSubscriber", false, get, "getTopicSubscriber"},
            {"/getTopicMessageCount", false, get, "getTopicMessageCount"},
            {"/unauthorized", false, get, "UnauthorizedAccessHandler", true},
            {"/api/save/password", false, post, "SavePassword"},
            {"/#", false, get_post, "HandleHash"},
            {"/brokerConf", false, get_post, "BrokerConf"},
            {"/setBrokerTLS", false, post, "SetBrokerTLS"},
            {"/getUser", false, get, "GetUser"},
            {P + "mqttdashboard/", false, get, "getDashboard"},
            {P + "new_mqttdashboard/", false, get, "getDashboard_"},
            {P + "dashboard/", false, get_post, "Dashboard"},
            {P + "metric_dashboard/", false, get, "getDashboard_metric"},
            {P + "widget/", false, get_post, "Widget"},
            {P + "single/widget/", false, post, "singlewidget"},
            {P + "widget/edit/", false, get_post, "WidgetEdit"},
            {P + "widget/data_export/", false, get, "WidgetDataExport"},
            {P + "widget/device/", false, get, "WidgetDeviceList"},
            {P + "widget/topic/", false, get, "WidgetTopicList"},
            {P + "widget/key/", false, get, "WidgetKeyList"},
            {P + "device/list/", false, get, "GetDeviceList"},
            {P + "device/details/", false, get, "GetDeviceDetails"},
            {P + "device/update_dname/", false, post, "updatedevicename"},
            {P + "device/subscribe_topic/", false, get, "SubscribeTopics"},
            {P + "device/published_messages/", false, get, "GetDevicePublishedMessages"},
            {P + "device/subscried_messages/", false, get, "GetDeviceSentMessages"},
            {P + "device/properties/", false, get, "GetDeviceProperties"},
            {P + "device/send_command/", false, post, "DeviceSentCommand"},
            {P + "topic/send_command/", false, post, "TopicCommandSend"},
            {P + "errorlog/", false, get, "GetErrorLogs"},
            {P + "ruleengine/", false, get_post, "RuleEngine"},
            {P + "auth/", false, get_post, "AuthKey"},
            {P + "auth_check/", false, get, "AuthEnableChecker"},
            {P + "auth/delete/", false, post, "DeleteAuth"},
            {P + "dashboard/delete/", false, post, "DeleteDashboard"},
            {P + "widget/delete/", false, post, "DeleteWidget"},
            {P + "ruleengine/delete/", false, post, "DeleteRule"},
            {P + "broker_properties/", false, get, "GetBrokerProperties"},
            {P + "clean_message_queue/", false, post, "CleanMessageQueue"},
            {P + "topic_acl", false, get_post_delete, "TopicACL"},
            {P + "devices_for_acl", false, get, "DeviceListForACL"},
            {P + "send_disconnect/", false, post, "SendDisconnect"},
            {R + "login", false, post, "APILogin", true},
            {R + "logout", false, post, "APILogout"},
            {R + "mqtt-credentials", false, get_post_delete, "APIMQTTAuthentication"},
            {R + "acl", false, get_post_delete, "APITopicACL"},
            {R + "clients/count", false, get, "APIClientCount"},
            {R + "clients", false, get, "APIClients"},
            {R + "clients/info", false, get, "APIClientInfo"},
            {R + "clients/last-will", false, get, "APIClientWill"},
            {R + "clients/disconnect", false, post, "APIDisconnect"},
            {R + "clients/subscriptions", false, get, "APIClientSubscriptions"},
            {R + "topics/subscriptions", false, get, "APITopicSubscriptions"},
            {R + "recent-events", false, get, "APIRecentEvents"},
            {R + "recent-commands", false, get, "APIRecentCommands"},
            {R + "send-command", false, post, "APISendCommand"},
        };
    }();
    return routes;
}

// The cast to unsigned char keeps isalnum defined for bytes above 127. "42_a" passes; "a-b", "7/x"
// and "" do not.
bool id_text(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

}  // namespace

bool Route::allows(std::string_view method) const {
    // An exact, case-sensitive comparison: "get" is not allowed where "GET" is.
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

std::vector<Route> route_table(const std::vector<std::string>& custom_paths) {
    std::vector<Route> table = builtin_routes();
    // Custom paths come after the built-in ones, so a custom path equal to a built-in path is
    // never matched.
    for (const auto& path : custom_paths)
        table.push_back({path, false, {"GET", "POST"}, "CustomUI"});
    return table;
}

std::optional<RouteMatch> match_route(const std::vector<Route>& table, std::string_view path) {
    for (const auto& route : table) {
        // For "/dashboard/" a path "/dashboard/7" matches with id "7"; "/dashboard/" alone fails
        // the length test and "/dashboard/7/x" fails id_text.
        if (route.with_id) {
            if (path.size() > route.path.size() &&
                path.substr(0, route.path.size()) == route.path &&
                id_text(path.substr(route.path.size())))
                return RouteMatch{&route, std::string(path.substr(route.path.size()))};
        } else if (path == route.path) {
            // The returned route points into `table`, which must outlive the match.
            return RouteMatch{&route, {}};
        }
    }
    return std::nullopt;
}

bool is_rest_path(std::string_view path) {
    // substr clamps to the path's length, so a path shorter than the prefix simply compares
    // unequal.
    return path.substr(0, rest_path_prefix.size()) == rest_path_prefix;
}

}  // namespace console

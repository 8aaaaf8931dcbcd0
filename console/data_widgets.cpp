// The handlers of dashboards of widgets: dashboards, widgets, the widget form's lists, the
// export of a widget's values and the zoom page of one widget. The queries answer JSON texts,
// which go out as they are.
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/json_read.h"
#include "base/logging.h"
#include "console/data_internal.h"
#include "console/templates.h"
#include "console_queries/queries.h"

namespace console::data {

namespace {

// The required arguments, each given with a value; nothing when one is missing.
std::optional<std::vector<std::string>> all_given(const Request& r,
                                                  std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* name : names) {
        auto v = given_arg(r, name);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

// A widget's `data` (its display settings) is read as JSON whenever its dashboard is drawn:
// a text that is not JSON, or that nests deeper than the JSON reader reads, is refused before
// it is stored (the route's failure answer).
void require_json_data(const std::string& data) {
    if (base::json_too_deep(data) || !nlohmann::json::accept(data))
        throw std::invalid_argument("The widget's data is not JSON: the widget is not stored");
}

Answer dashboards(const DataServices& s, const Request& r) {
    if (r.method != "POST") return Answer::json(queries_of(s).get_dashboard_list());
    const auto a = all_given(r, {"name", "desc"});
    if (!a) {
        base::logger_p->info("Invalid data");
        return invalid_data();
    }
    return Answer::json(queries_of(s).create_dashboard((*a)[0], (*a)[1]));
}

Answer widgets(const DataServices& s, const Request& r) {
    if (r.method != "POST") {
        const auto id = given_arg(r, "id");
        if (!id) return invalid_data();
        return Answer::json(queries_of(s).get_widget(*id));
    }
    const auto a = all_given(r, {"id", "name", "device", "topic", "key", "data", "type"});
    if (!a) return invalid_data();
    const auto& v = *a;
    require_json_data(v[5]);
    return Answer::json(queries_of(s).create_widget(v[6], v[1], v[2], v[3], v[4], v[5], v[0]));
}

// The widget form's edit: GET reads the widget's fields, POST stores the edit.
Answer widget_edit(const DataServices& s, const Request& r) {
    if (r.method != "POST") {
        const auto id = given_arg(r, "widget_id");
        if (!id) return invalid_data();
        return Answer::json(queries_of(s).getEditWidget(*id));
    }
    const auto a = all_given(r, {"widget_id", "name", "device", "topic", "key", "data", "type"});
    if (!a) return invalid_data();
    const auto& v = *a;
    require_json_data(v[5]);
    return Answer::json(queries_of(s).update_widget(v[6], v[1], v[2], v[3], v[4], v[5], v[0]));
}

// The export of a widget's values between two dates (gt the first day, lt the last), capped by
// the queries: an answer with `truncated` true holds the newest rows only.
Answer data_export(const DataServices& s, const Request& r) {
    const auto a = all_given(r, {"device", "topic", "key", "gt", "lt"});
    if (!a) return invalid_data();
    const auto& v = *a;
    return Answer::json(queries_of(s).get_widget_data(v[0], v[1], v[2], v[3], v[4]));
}

}  // namespace

void add_widget_handlers(HandlerSet& set, const Services& services) {
    const Answer E = Answer::empty();
    const Answer S = Answer::server_error();
    add_guarded(set, services, "Dashboard", S, dashboards);
    add_guarded(set, services, "DeleteDashboard", S, [](const DataServices& s, const Request& r) {
        const auto id = given_arg(r, "id");
        if (!id) {
            base::logger_p->info("Invalid data");
            return invalid_data();
        }
        return Answer::json(queries_of(s).delete_dashboard(*id));
    });
    add_guarded(set, services, "Widget", S, widgets);
    add_guarded(set, services, "singlewidget", S, [](const DataServices& s, const Request& r) {
        const auto id = given_arg(r, "id");
        if (!id) {
            base::logger_p->info("Invalid data");
            return invalid_data();
        }
        return Answer::json(queries_of(s).get_single_widget(*id));
    });
    add_guarded(set, services, "WidgetEdit", failed(""), widget_edit);
    add_guarded(set, services, "DeleteWidget", S, [](const DataServices& s, const Request& r) {
        const auto id = given_arg(r, "id");
        if (!id) return invalid_data();
        return Answer::json(queries_of(s).delete_widget(*id));
    });
    add_guarded(set, services, "WidgetDeviceList", E, [](const DataServices& s, const Request&) {
        return Answer::json(queries_of(s).getDevices());
    });
    add_guarded(set, services, "WidgetTopicList", S, [](const DataServices& s, const Request& r) {
        const auto device = given_arg(r, "device");
        if (!device) return failed("");
        return Answer::json(queries_of(s).getTopics(*device));
    });
    add_guarded(set, services, "WidgetKeyList", S, [](const DataServices& s, const Request& r) {
        const auto a = all_given(r, {"device", "topic"});
        if (!a) return failed("");
        return Answer::json(queries_of(s).getKeys((*a)[0], (*a)[1]));
    });
    // The failure text of an export (driver, SQL, host) goes to the log only.
    add_guarded(set, services, "WidgetDataExport", failed(R"("reason":"Internal Server Error")"),
                data_export);
    // The zoom page of one widget: the page finds the widget id in its own path.
    add_guarded(set, services, "zoomwidget", E, [](const DataServices& s, const Request&) {
        auto page = render_template(s.ui_dir, "widget_zoom.html");
        if (!page) throw std::runtime_error("widget_zoom.html cannot be rendered");
        return Answer{200, "text/html; charset=UTF-8", std::move(*page), {}, {}};
    });
}

}  // namespace console::data

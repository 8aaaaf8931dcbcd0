#include "console/console.h"

#include <fmt/format.h>

#include <stdexcept>

#include "base/console_out.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/process_threads.h"
#include "base/settings.h"
#include "console/auth.h"
#include "console/console_app.h"
#include "console/http_server.h"
#include "console/routes.h"
#include "console/services.h"
#include "console_queries/queries.h"
#include "exthost/extension_host.h"
#include "live/dashboard_cache.h"
#include "live/session_store.h"

namespace console {

namespace {

// Module state: bound at step 5, used by the console thread only after that.
std::unique_ptr<console_queries::Queries> queries;
commands::ConsoleCommands* broker_object = nullptr;

// The shipped console login lets in anybody who reaches the port, through the REST login in
// every login mode.
void warn_on_shipped_login(const Auth& auth) {
    if (auth.login_holds("admin", "admin", login_rows(queries.get())))
        base::logger_p->warn(
            "The console login admin still has its shipped password admin: change it before the "
            "console can be reached from other machines");
}

}  // namespace

void load_console(std::shared_ptr<datastore::Store> store) {
    const std::string& mode = base::globalvar::settings().web_authentication;
    if (mode == "default" || mode == "keycloak" || mode == "disabled" || !store) {
        queries = console_queries::bind_configured(std::move(store));
        return;
    }
    // An unknown login mode is served as "default" (console/auth.h): its password change
    // must then work on the login rows as well.
    console_queries::Options options;
    options.range_time = live::dashboard_cache::counters().range_time();
    options.web_authentication = "default";
    queries = console_queries::make_queries(std::move(store), std::move(options));
}

void MyHttpHandler() {
    const base::globalvar::Settings& settings = base::globalvar::settings();
    // The routes: the built-in table, then the custom routes in their list order.
    auto custom = exthost::get_custom_urls();
    if (!custom) {
        LOGP_ERROR("{}", custom.error());
        throw std::runtime_error(custom.error());
    }
    Services services;
    services.settings = &settings;
    services.queries = queries.get();
    services.broker = broker_object;
    services.url_redirect = custom->url_redirect;
    services.sessions = &live::sessions::createSessionStore();
    static Auth auth(settings, *services.sessions);
    services.auth = &auth;
    warn_on_shipped_login(auth);
    static ConsoleApp app(services.ui_dir, route_table(custom->paths), build_handler_set(services),
                          auth);
    static HttpServer server([](Request& r) { return app.handle(r); });
    server.listen(settings.ui_http_port,
                  settings.ui_listen_address.empty() ? "0.0.0.0" : settings.ui_listen_address);
    server.run();
    throw std::runtime_error("the console's event loop ended");
}

void runhttpserver() {
    try {
        MyHttpHandler();
    } catch (const std::exception& e) {
        const int port = base::globalvar::settings().ui_http_port;
        base::print_status_only(
            fmt::format("Unable to bind with Port  {} . Restart Zentrail", port));
        LOGP_ERROR("Unable to bind with Port {}-{} Restart Zentrail", port, e.what());
        base::end_process(0);
    }
}

void start_console_thread(commands::ConsoleCommands* broker) {
    broker_object = broker;
    base::process_threads().start("console", [] { runhttpserver(); });
}

}  // namespace console

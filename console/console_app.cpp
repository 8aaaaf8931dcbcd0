/*
 * Turns a parsed Request into an Answer. handle runs a fixed chain of checks: the Host, static
 * files, the route match, the origin, the user and the method. It returns at the first check that
 * fails, and status_page builds the small HTML error page for it. Static files are read from the
 * ui folder by static_file. Every other request goes to its route's handler from the HandlerSet,
 * and an exception from that handler becomes a server error. Headers from the user check are
 * appended to the check's own answers and to the handler's answer.
 */
#include "console/console_app.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/logging.h"
#include "console/auth.h"
#include "console/request_parse.h"

namespace console {

namespace {

// Any status not listed gets the generic word, so status_page(401) would read "401: Error".
const char* reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
    }
    return "Error";
}

}  // namespace

ConsoleApp::ConsoleApp(std::string ui_dir, std::vector<Route> table, HandlerSet handlers,
                       Auth& auth)
    : ui_dir_(std::move(ui_dir)),
      table_(std::move(table)),
      handlers_(std::move(handlers)),
      auth_(auth) {}

// Built from the status alone: for 404 both title and body read "404: Not Found"; content type and
// other headers keep Answer's defaults.
Answer ConsoleApp::status_page(int status) {
    Answer a;
    a.status = status;
    const std::string text = std::to_string(status) + ": " + reason(status);
    a.body = "<html><title>" + text + "</title><body>" + text + "</body></html>";
    return a;
}

Answer ConsoleApp::static_file(const std::string& relative) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    // weakly_canonical normalises dot segments and resolves links in the part of the path that
    // exists, so the prefix test below compares real locations.
    const fs::path root = fs::weakly_canonical(ui_dir_, ec);
    if (ec) return status_page(404);
    const fs::path file = fs::weakly_canonical(root / relative, ec);
    // Nothing outside the ui folder, also through a symbolic link.
    const std::string r = root.string() + "/", f = file.string();
    // The trailing slash added to root makes a sibling folder whose name merely starts with the
    // root's fail the test; directories and missing files also give 404.
    if (ec || f.compare(0, r.size(), r) != 0 || !fs::is_regular_file(file, ec))
        return status_page(404);
    std::ifstream in(file, std::ios::binary);
    if (!in) return status_page(404);
    std::ostringstream text;
    text << in.rdbuf();
    Answer a;
    // The content type is chosen from the resolved file name, not from the request path.
    a.content_type = std::string(content_type_for(f));
    a.body = text.str();
    a.headers.emplace_back("Cache-Control", "no-cache");
    return a;
}

// The order matters: static files come before the route table, so they need no user, and the
// origin check runs before the user check.
Answer ConsoleApp::handle(Request& r) {
    // 0. A Host that is not this machine's where that would let any site in.
    if (!is_rest_path(r.path) && !auth_.host_allowed(r)) {
        base::logger_p->info(
            "Refused {} {}: Host {} is no IP address, localhost or name of UI_ALLOWED_HOSTS",
            r.method, r.path, r.header("host").value_or(""));
        return status_page(403);
    }
    // 1. Static files.
    const bool read = r.method == "GET" || r.method == "HEAD";
    if (r.path.rfind("/static/", 0) == 0 || r.path == "/favicon.ico" || r.path == "/robots.txt") {
        if (!read) return status_page(405);
        // substr(8) drops the eight characters of "/static/"; static_relative_path may refuse the
        // rest, which gives 404, while /favicon.ico and /robots.txt just lose their leading slash.
        const auto relative = r.path.rfind("/static/", 0) == 0
                                  ? static_relative_path(r.path.substr(8))
                                  : std::optional<std::string>(r.path.substr(1));
        if (!relative) return status_page(404);
        return static_file(*relative);
    }
    // 2. Routes.
    const auto match = match_route(table_, r.path);
    if (!match) return status_page(404);
    const Route& route = *match->route;
    // REST paths skip the Host check above and the origin check below.
    const bool rest = is_rest_path(r.path);
    // 3. Cross-site requests.
    if ((r.method == "POST" || r.method == "DELETE") && !rest && !same_origin(r)) {
        base::logger_p->info("Refused {} {}: it does not come from the console's own pages",
                             r.method, r.path);
        return status_page(403);
    }
    // 4. The user check.
    std::vector<std::pair<std::string, std::string>> extra;
    if (!route.open) {
        Auth::Check check = auth_.current_user(r);
        extra = std::move(check.headers);
        // Auth may answer by itself; its headers are still added to that answer.
        if (check.answer) {
            Answer a = std::move(*check.answer);
            a.headers.insert(a.headers.end(), extra.begin(), extra.end());
            return a;
        }
        if (!check.user) {
            Answer a =
                rest ? Answer::json(R"({"status": "error", "message": "Unauthorized User"})", 401)
                     : Answer::redirect("/login");
            a.headers.insert(a.headers.end(), extra.begin(), extra.end());
            return a;
        }
        r.user = std::move(check.user);
    }
    // 5. Methods.
    if (!route.allows(r.method)) return status_page(405);
    // 6. The handler.
    const Handler* handler = handlers_.find(route.handler);
    if (!handler) return status_page(404);
    r.path_id = match->id;
    Answer a;
    // An exception is logged and becomes a server error; the headers from the user check are still
    // added below.
    try {
        a = (*handler)(r);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        a = Answer::server_error();
    }
    a.headers.insert(a.headers.end(), extra.begin(), extra.end());
    return a;
}

}  // namespace console

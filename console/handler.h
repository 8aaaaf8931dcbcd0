#pragma once
// What a console or REST handler sees of one request and what it gives back.
//
// The HTTP server (console/http_server.*) parses the request, runs the user check, finds the
// route and calls its handler on the console thread; handlers never see Beast. Handlers are
// registered by name into a HandlerSet; the server's route table names them in its fixed
// order, so handler groups (the data handlers, the credential and rule handlers, REST) live in
// files of their own and are added without touching the table.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace console {

// The current user: login name and display name.
struct User {
    std::string user;
    std::string name;
};

struct Request {
    std::string method;  // upper case: "GET", "POST", "DELETE", ...
    std::string path;    // without the query string, percent-decoded
    std::string target;  // the request target as sent: path and query, not decoded
    // Arguments in arrival order: the query string's, then the body's (urlencoded or
    // multipart form fields for the console, by Content-Type for REST).
    std::vector<std::pair<std::string, std::string>> args;
    // Request headers, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<User> user;
    // The part of the path a route captures (the id of /dashboard/<id>), else empty.
    std::string path_id;
    // The request body as received (a JSON body is read from here).
    std::string body;
    // The client's IP address as text ("127.0.0.1", "::1"); empty when unknown.
    std::string remote_address;

    // The last value given for `name`, surrounding blanks removed; nothing when absent.
    std::optional<std::string> arg(std::string_view name) const;
    // The last value given for `name` unchanged (blanks kept); nothing when absent.
    std::optional<std::string> raw_arg(std::string_view name) const;
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

struct Answer {
    int status = 200;
    std::string content_type = "text/html; charset=UTF-8";
    std::string body;
    // Extra headers (Location, Set-Cookie, ...), sent in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Run by the server on the console thread once the answer has been written to the
    // connection (or writing it failed). The TLS switch ends the process here, so that the
    // browser has its answer first.
    std::function<void()> after_sent;
    // How long the server holds the answer before writing it (a slowed-down login); the
    // console's loop goes on serving other connections meanwhile.
    std::chrono::milliseconds delay{0};

    // A JSON text already written (the console queries answer JSON texts).
    static Answer json(std::string text, int status = 200);
    static Answer text(std::string text, int status = 200);
    // The empty answer with status 200.
    static Answer empty();
    // The server's standard error page, status 500.
    static Answer server_error();
    static Answer redirect(std::string location, int status = 302);
};

using Handler = std::function<Answer(const Request&)>;

// `body` with its failures caught: a failure inside is logged at ERROR with its text (the
// handler's `name` as its place) and answered with `on_failure`.
Handler guarded(const char* name, Answer on_failure, Handler body);

// Argument readers for handlers.

// An argument that is missing where it is required, or not a whole number where one is needed.
struct ArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The two rules of every argument reader (query and form arguments here, the REST API's JSON
// and form values in rest_handlers.cpp). A value is given when present and not empty.
std::optional<std::string> given_value(std::optional<std::string> text);
// The whole number of a value: `fallback` when absent, nullopt when it is not a whole number.
std::optional<std::int64_t> whole_value(const std::optional<std::string>& text,
                                        std::int64_t fallback);

// A whole-number argument: `fallback` when absent; ArgumentError when it is not a whole number.
std::int64_t whole_arg(const Request& r, std::string_view name, std::int64_t fallback);
// A required whole-number argument: ArgumentError when absent or not a whole number.
std::int64_t required_whole_arg(const Request& r, std::string_view name);
// A required text argument: ArgumentError when absent.
std::string required_arg(const Request& r, std::string_view name);
// An argument given with a non-empty value (after the blanks are removed).
std::optional<std::string> given_arg(const Request& r, std::string_view name);

// Handlers by their route-table name ("GetDeviceList", "TopicCommandSend", ...). A route
// whose handler is not in the set is not served (404), so a group not yet built leaves its
// routes unanswered instead of failing the start.
class HandlerSet {
public:
    void add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }
    const Handler* find(std::string_view name) const {
        auto it = handlers_.find(std::string(name));
        return it == handlers_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, Handler> handlers_;
};

// Adds the handler `name` to `set`: `body(*services, request)`, guarded (see guarded()).
template <class Services, class Body>
void add_guarded(HandlerSet& set, std::shared_ptr<const Services> services, const char* name,
                 Answer on_failure, Body body) {
    set.add(name, guarded(name, std::move(on_failure),
                          [services = std::move(services), body = std::move(body)](
                              const Request& r) { return body(*services, r); }));
}

}  // namespace console

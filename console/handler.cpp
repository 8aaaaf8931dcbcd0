/*
 * Implements the request readers, the answer builders and the failure guard declared in handler.h.
 * Argument and header lookups scan from the end, so a repeated name yields its last value. The
 * argument readers build on one another: arg trims the value, given_arg also drops an empty one,
 * whole_arg parses it, and the required_ readers throw ArgumentError. guarded turns any exception
 * a handler throws into one logged error and that handler's fixed failure answer.
 */
#include "console/handler.h"

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text.h"
#include "console_queries/queries.h"

namespace console {

namespace {

// Scans from the back, so "?page=1&page=2" gives "2". Query arguments come before body arguments,
// so a body value wins over a query value of the same name.
std::optional<std::string> last_of(const std::vector<std::pair<std::string, std::string>>& list,
                                   std::string_view name) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::arg(std::string_view name) const {
    auto value = last_of(args, name);
    // Only the returned copy is trimmed; raw_arg reads the same list untouched.
    if (value) *value = std::string(base::trim(*value));
    return value;
}

std::optional<std::string> Request::raw_arg(std::string_view name) const {
    return last_of(args, name);
}

// The server stores header names in lower case, so "Content-Type" would never match; callers must
// pass "content-type".
std::optional<std::string> Request::header(std::string_view lower_case_name) const {
    return last_of(headers, lower_case_name);
}

Answer Answer::json(std::string text, int status) {
    Answer a;
    a.status = status;
    a.content_type = "application/json; charset=UTF-8";
    a.body = std::move(text);
    return a;
}

Answer Answer::text(std::string text, int status) {
    Answer a;
    a.status = status;
    a.content_type = "text/plain; charset=UTF-8";
    a.body = std::move(text);
    return a;
}

std::optional<std::string> given_value(std::optional<std::string> text) {
    // arg has already trimmed the value, so "   " becomes "" here and is treated as not given.
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::optional<std::int64_t> whole_value(const std::optional<std::string>& text,
                                        std::int64_t fallback) {
    // Absent gives the fallback, while present but not a whole number gives nullopt, so a bad
    // value is never silently replaced.
    if (!text) return fallback;
    return console_queries::whole_number(*text);
}

std::int64_t whole_arg(const Request& r, std::string_view name, std::int64_t fallback) {
    const auto text = r.arg(name);
    const auto n = whole_value(text, fallback);
    // n is empty only when text was present, so the message can quote the value that was sent.
    if (!n)
        throw ArgumentError(fmt::format("Argument {} is not a whole number: '{}'", name, *text));
    return *n;
}

std::int64_t required_whole_arg(const Request& r, std::string_view name) {
    // Presence is checked first so a missing argument reports "Missing argument" instead of taking
    // a fallback; the 0 passed on is never used, because the argument is then present.
    if (!r.arg(name)) throw ArgumentError(fmt::format("Missing argument {}", name));
    return whole_arg(r, name, 0);
}

std::string required_arg(const Request& r, std::string_view name) {
    auto text = r.arg(name);
    if (!text) throw ArgumentError(fmt::format("Missing argument {}", name));
    return std::move(*text);
}

std::optional<std::string> given_arg(const Request& r, std::string_view name) {
    return given_value(r.arg(name));
}

Handler guarded(const char* name, Answer on_failure, Handler body) {
    // name is kept as a raw pointer, so it must outlive the handler. on_failure is returned by
    // copy, so every failed call gets the whole answer, its after_sent included.
    return [name, on_failure = std::move(on_failure), body = std::move(body)](const Request& r) {
        try {
            return body(r);
        } catch (const std::exception& e) {
            // The handler's name is logged as the function of the source location, so the log line
            // shows which route failed.
            base::logger_p->log(spdlog::source_loc{__FILE__, __LINE__, name}, spdlog::level::err,
                                "{}", e.what());
        } catch (...) {
            // Catches throws of types not derived from std::exception, which would otherwise
            // escape into the server.
            base::logger_p->log(spdlog::source_loc{__FILE__, __LINE__, name}, spdlog::level::err,
                                "Unknown failure");
        }
        return on_failure;
    };
}

Answer Answer::empty() {
    return Answer{};
}

// The content type stays the default text/html, which matches the HTML body.
Answer Answer::server_error() {
    Answer a;
    a.status = 500;
    a.body =
        "<html><title>500: Internal Server Error</title>"
        "<body>500: Internal Server Error</body></html>";
    return a;
}

// Only status and Location are set; the content type stays the text/html default with an empty
// body.
Answer Answer::redirect(std::string location, int status) {
    Answer a;
    a.status = status;
    a.body.clear();
    a.headers.emplace_back("Location", std::move(location));
    return a;
}

}  // namespace console

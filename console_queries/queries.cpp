// The parts of the console queries that every operation shares: running an operation with
// its failure caught and logged, whole-number parsing, the reason-code names, LIKE escaping,
// and the row-limit forms of the dialects.
#include "console_queries/queries.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <typeinfo>

#include "base/logging.h"
#include "console_queries/backend.h"
#include "console_queries/shared.h"

namespace console_queries {

namespace {

// Returns the dynamic type's demangled name, or the raw name from typeid when demangling fails.
// Freeing is done on both paths, since std::free ignores null.
std::string type_name(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return out;
}

}  // namespace

void log_failure(const Backend& backend, Op op, const std::exception& e,
                 std::source_location where) {
    switch (backend.log_form(op)) {
        case LogForm::positioned:
            LOGP_ERROR("{}:{}:{}\n{}", type_name(e),
                       std::filesystem::path(where.file_name()).filename().string(), where.line(),
                       e.what());
            break;
        case LogForm::with_line:
            LOGP_ERROR("{}:{}", e.what(), where.line());
            break;
        case LogForm::plain:
            LOGP_ERROR("{}", e.what());
            break;
        case LogForm::none:
            break;
    }
}

// The lease is a local, so its destructor gives the connection back both after the body returns
// and on the catch path. Only std::exception is caught; anything else passes through. The result
// is true only when the body ran to its end.
bool run(const Backend& backend, datastore::Store& store, Op op,
         const std::function<void(datastore::db::Connection&)>& body, std::source_location where) {
    try {
        datastore::Lease lease = store.console_lease();
        body(*lease);
        return true;
    } catch (const std::exception& e) {
        log_failure(backend, op, e, where);
        return false;
    }
}

// std::from_chars accepts a leading '-' but no '+' or white space. Because p must reach the end,
// "12a" stops at 'a' and gives nullopt. A value beyond the int64 range sets ec, and a lone "-" is
// refused before parsing.
std::optional<std::int64_t> whole_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t digits_from = text.front() == '-' ? 1 : 0;
    if (digits_from == text.size()) return std::nullopt;
    std::int64_t v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc{} || p != end) return std::nullopt;
    return v;
}

std::optional<std::string_view> reason_name(std::int64_t code) {
    // The DISCONNECT reason codes of MQTT 5.0, named as the standard names them.
    static const std::map<std::int64_t, std::string_view> dct_reason_codes{
        {0, "Normal disconnection"},
        {4, "Disconnect with Will Message"},
        {128, "Unspecified error"},
        {129, "Malformed Packet"},
        {130, "Protocol Error"},
        {131, "Implementation specific error"},
        {135, "Not authorized"},
        {137, "Server busy"},
        {139, "Server shutting down"},
        {141, "Keep Alive timeout"},
        {142, "Session taken over"},
        {143, "Topic Filter invalid"},
        {144, "Topic Name invalid"},
        {147, "Receive Maximum exceeded"},
        {148, "Topic Alias invalid"},
        {149, "Packet too large"},
        {150, "Message rate too high"},
        {151, "Quota exceeded"},
        {152, "Administrative action"},
        {153, "Payload format invalid"},
        {154, "Retain not supported"},
        {155, "QoS not supported"},
        {156, "Use another server"},
        {157, "Server moved"},
        {158, "Shared Subscriptions not supported"},
        {159, "Connection rate exceeded"},
        {160, "Maximum connect time"},
        {161, "Subscription Identifiers not supported"},
        {162, "Wildcard Subscriptions not supported"},
    };
    // A code that is not in the table, such as 1, gives nullopt.
    auto it = dct_reason_codes.find(code);
    if (it == dct_reason_codes.end()) return std::nullopt;
    return it->second;
}

// A '!' is put before each '!', and on SQL Server also before each '['. So "a[1]!" becomes
// "a![1]!!" there, while '%' and '_' pass through unchanged.
std::string like_escaped(datastore::db::Dialect d, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '!' || (ch == '[' && d == datastore::db::Dialect::mssql)) out += '!';
        out += ch;
    }
    return out;
}

// This is the LIMIT form, with the count written into the text. For n = 5 it reads "SELECT <rest>
// ORDER BY <order> LIMIT 5". `rest` carries the columns and everything up to the ordering.
std::string Backend::first_rows(std::string_view rest, std::string_view order, int n) const {
    return "SELECT " + std::string(rest) + " ORDER BY " + std::string(order) + " LIMIT " +
           std::to_string(n);
}

// The page size is fixed at 10. The row offset is the statement's last placeholder, so it must be
// the last bound value.
std::string Backend::page_rows(std::string_view rest, std::string_view order) const {
    return "SELECT " + std::string(rest) + " ORDER BY " + std::string(order) + " LIMIT 10 OFFSET ?";
}

// The back end's error_log_tie text is appended right after "e.timestamp DESC", with nothing added
// between the two.
std::string Backend::error_log_page(std::string_view columns) const {
    return page_rows(std::string(columns) + " FROM error_lists e",
                     "e.timestamp DESC" + std::string(error_log_tie()));
}

// The row count is bound as the statement's last placeholder.
std::string Backend::bound_rows(std::string_view rest, std::string_view order) const {
    return "SELECT " + std::string(rest) + " ORDER BY " + std::string(order) + " LIMIT ?";
}

// Keeps the rows (alias m) whose timestamp equals their topic's newest one in x. Several messages
// that share that newest time each match.
std::string Backend::published_topics_from() const {
    return std::string(received_of_real) +
           " JOIN topic_details t ON m.topic_id = t.topic_id"
           " JOIN " +
           newest_per_topic + " ON x.topic_id = m.topic_id AND x.newest = m.timestamp";
}

std::string Backend::real_senders_count(std::string_view table) const {
    return "SELECT COUNT(*) FROM " + std::string(table) + " m WHERE " + real_senders;
}

std::string Backend::newest_messages_from(std::string_view table) const {
    return std::string(table) + " m";
}

// The SQL Server form of bound_rows: OFFSET 0 ROWS lets FETCH NEXT take the bound count.
std::string mssql_bound_rows(std::string_view rest, std::string_view order) {
    return "SELECT " + std::string(rest) + " ORDER BY " + std::string(order) +
           " OFFSET 0 ROWS FETCH NEXT ? ROWS ONLY";
}

// Builds one placeholder per value, so three values give "?, ?, ?". It returns the new row's id by
// the dialect's own means.
std::int64_t insert_row(datastore::db::Connection& c, std::string_view table,
                        std::string_view columns, std::string_view id_column,
                        const datastore::db::Params& values) {
    std::string marks;
    for (std::size_t i = 0; i < values.size(); ++i) marks += i ? ", ?" : "?";
    const std::string head =
        "INSERT INTO " + std::string(table) + " (" + std::string(columns) + ")";
    const std::string tail = " VALUES (" + marks + ")";
    switch (c.dialect()) {
        case datastore::db::Dialect::sqlite:
        case datastore::db::Dialect::mysql: {
            const datastore::db::Result r = c.query(head + tail, values);
            // A row count of 0 or an id that is not positive throws, so the calling operation logs
            // the failure and answers it.
            if (r.affected == 0 || r.last_insert_id <= 0)
                throw std::runtime_error("No row inserted into " + std::string(table));
            return r.last_insert_id;
        }
        case datastore::db::Dialect::postgres:
            // rows.at(0) throws when RETURNING yields no row, which fails the operation in the
            // same way.
            return c.query(head + tail + " RETURNING " + std::string(id_column), values)
                .rows.at(0)
                .integer(0);
        case datastore::db::Dialect::mssql:
            // In T-SQL the OUTPUT clause sits between the column list and VALUES.
            return c.query(head + " OUTPUT INSERTED." + std::string(id_column) + tail, values)
                .rows.at(0)
                .integer(0);
    }
    // This line is reached only for a dialect value outside the four enumerators.
    throw std::logic_error("unknown dialect");
}

std::string mssql_first_rows(std::string_view rest, std::string_view order, int n) {
    return "SELECT TOP " + std::to_string(n) + " " + std::string(rest) + " ORDER BY " +
           std::string(order);
}

// The offset is bound as the only placeholder, and the page stays fixed at 10 rows.
std::string mssql_page_rows(std::string_view rest, std::string_view order) {
    return "SELECT " + std::string(rest) + " ORDER BY " + std::string(order) +
           " OFFSET ? ROWS FETCH NEXT 10 ROWS ONLY";
}

Queries::Queries(std::unique_ptr<Backend> backend, std::shared_ptr<datastore::Store> store,
                 Options options)
    : backend_(std::move(backend)), store_(std::move(store)), options_(std::move(options)) {}

// The destructor is defined here, where backend.h is included, because the unique_ptr needs
// Backend complete to delete it.
Queries::~Queries() = default;

// The name comes from the back end.
const char* Queries::name() const {
    return backend_->module_name();
}

}  // namespace console_queries

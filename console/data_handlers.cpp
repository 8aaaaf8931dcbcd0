// The data handlers of the topic page, the devices, the commands to devices and topics, the
// queue clearing, the error log and the broker properties; the shared argument helpers; and
// the registration of every group.
#include "console/data_handlers.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/conf_paths.h"
#include "base/json_read.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"
#include "commands/console_commands.h"
#include "console/data_internal.h"
#include "console_queries/queries.h"
#include "live/dashboard_cache.h"
#include "live/topic_match.h"
#include "persistence/dbupdate.h"

namespace console {

namespace data {

using ordered_json = nlohmann::ordered_json;

namespace {

// Compact output without ASCII escaping; invalid UTF-8 is replaced instead of making dump throw.
std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// Pages hold 10 rows: page 1, the default, gives offset 0 and page 3 gives 20. A page above max/10
// is refused, so that (page - 1) * 10 stays in range.
std::int64_t page_offset(const Request& r) {
    const std::int64_t page = whole_arg(r, "page", 1);
    constexpr std::int64_t max_page = std::numeric_limits<std::int64_t>::max() / 10;
    if (page > max_page || page < -max_page)
        throw ArgumentError(fmt::format("Argument page is out of range: {}", page));
    return (page - 1) * 10;
}

Answer invalid_data() {
    return Answer::json(R"({"status":"Failed","reason":"Invalid data"})");
}

// members is raw JSON text spliced after the status: failed(R"("reason":"Unknown")") gives
// {"status":"Failed","reason":"Unknown"}, and an empty string gives {"status":"Failed"}. Callers
// must pass well-formed members.
Answer failed(std::string_view members) {
    std::string text = R"({"status":"Failed")";
    if (!members.empty()) {
        text += ',';
        text += members;
    }
    text += '}';
    return Answer::json(std::move(text));
}

// Throws instead of returning null, so each handler can use the reference directly.
console_queries::Queries& queries_of(const DataServices& s) {
    if (!s.queries) throw std::runtime_error("No console queries for the configured back end");
    return *s.queries;
}

// The pointer stays null until a broker object is handed to process_data_services; handlers that
// publish or disconnect throw until then.
commands::ConsoleCommands& broker_of(const DataServices& s) {
    if (!s.broker) throw std::runtime_error("The broker object is not there yet");
    return *s.broker;
}

namespace {

// A topic-page result; the MySQL queries answer nothing after a failure (logged by them).
Answer topic_page_answer(const std::optional<std::string>& result) {
    // A missing result becomes an empty answer rather than a JSON error.
    return result ? Answer::json(*result) : Answer::empty();
}

// The command to one device: published with the QoS of the first of the client's
// subscriptions whose filter matches the topic.
Answer send_command(const DataServices& s, const Request& r) {
    const auto device = given_arg(r, "device_id");
    // Without a topic argument the command goes to the topic "all".
    const std::string topic = r.arg("topic").value_or("all");
    const auto message = given_arg(r, "message");
    const Answer no_match = failed(R"("status-reason":"No matching subscription")");
    if (!device || topic.empty() || !message) return no_match;
    const auto subs =
        base::parse_json<ordered_json>(queries_of(s).getActiveSubscribeTopic(*device));
    // A failed query or a client without subscriptions gives the same answer as a topic that
    // matches no filter.
    if (subs.value("status", "") != "Success" || !subs.contains("active_subscription"))
        return no_match;
    for (const auto& sub : subs["active_subscription"]) {
        // Only a result of 1 counts as a match. The loop returns at the first matching
        // subscription, so its QoS is used and later matches are never tried.
        if (live::match_filter_topic(sub.at("topic").get<std::string>(), topic) != 1) continue;
        const int qos = sub.at("QoS").get<int>();
        const auto sent = broker_of(s).private_publish_HttpHandler_call("", *device, topic,
                                                                        *message, qos, 0, 0, 0);
        // Any publish result other than 1 is reported as no matching subscription.
        return sent == 1 ? Answer::json(R"({"status":"Success"})") : no_match;
    }
    return no_match;
}

Answer send_disconnect(const DataServices& s, const Request& r) {
    const auto device = given_arg(r, "device_id");
    if (!device) {
        base::logger_p->info("Invalid parameter");
        return failed(R"("status-reason":"Invalid parameter")");
    }
    // Any result other than 1 is answered as "device disconnected".
    if (broker_of(s).disconnect_fromui_HttpHandler_call("", *device, 0) == 1)
        return Answer::json(R"({"status":"Success"})");
    base::logger_p->info("device disconnected");
    return failed(R"("status-reason":"device disconnected")");
}

// A whole number within [low, high] for the publish to a topic.
int bounded(std::string_view name, const std::string& text, int low, int high) {
    // For QoS "3" the error reads "Argument QoS must be 0 to 2: 3"; text that is not a whole
    // number is refused before the range test.
    const auto n = console_queries::whole_number(text);
    if (!n) throw ArgumentError(fmt::format("Argument {} is not a whole number: '{}'", name, text));
    if (*n < low || *n > high)
        throw ArgumentError(fmt::format("Argument {} must be {} to {}: {}", name, low, high, *n));
    return static_cast<int>(*n);
}

Answer topic_command(const DataServices& s, const Request& r) {
    const auto topic = given_arg(r, "topic");
    const auto message = given_arg(r, "message");
    const auto qos = given_arg(r, "QoS");
    const auto retain = given_arg(r, "retain");
    // All four arguments must be there before either number is parsed; otherwise the answer is
    // empty.
    if (!topic || !message || !qos || !retain) return Answer::empty();
    const int q = bounded("QoS", *qos, 0, 2);
    const int keep = bounded("retain", *retain, 0, 1);
    const auto sent = broker_of(s).distributed_publish_HttpHandler_call(
        "", r.arg("device"), *topic, *message, q, keep, 0, 0, 99999);
    // The status is a sentence, not "Success": one naming the topic when the result is 1,
    // otherwise the fixed could-not-be-delivered text.
    ordered_json answer{{"status", sent == 1
                                       ? "Message is sent to subscribers of topic '" + *topic + "'"
                                       : std::string("  Message could not be delivered ")}};
    return Answer::json(dump(answer));
}

Answer broker_properties(const DataServices& s) {
    const auto record = broker_of(s).get_broker_properties_HttpHandler_call("");
    // An empty record is what an engine failure leaves: no properties to show.
    if (record.empty()) return failed(R"("reason":"Unknown")");
    ordered_json answer = ordered_json::object();
    // ordered_json keeps the record's order; status is then set last, overwriting a record field
    // of that name in place.
    for (const auto& [name, value] : record) answer[name] = value;
    answer["status"] = "Success";
    return Answer::json(dump(answer));
}

}  // namespace

void add_device_handlers(HandlerSet& set, const Services& services) {
    // Each handler is registered with one of these Answers as add_guarded's third argument: E is
    // the empty answer and S the server error.
    const Answer E = Answer::empty();
    const Answer S = Answer::server_error();

    // ---- topic page: row offsets, not pages ----
    add_guarded(set, services, "getTopicList", E, [](const DataServices& s, const Request& r) {
        // The topic page counts in rows: offset defaults to 0, and page_offset is not used here.
        const std::int64_t offset = whole_arg(r, "offset", 0);
        return topic_page_answer(
            queries_of(s).getTopicList(offset, r.arg("searchCont").value_or("")));
    });
    add_guarded(set, services, "getTopicMessageCount", E,
                [](const DataServices& s, const Request& r) {
                    // Without a topicId the counts of topic 1 are asked for.
                    return topic_page_answer(
                        queries_of(s).getTopicMessageCount(whole_arg(r, "topicId", 1)));
                });
    add_guarded(set, services, "getTopicPublisher", E, [](const DataServices& s, const Request& r) {
        const std::int64_t offset = whole_arg(r, "offset", 0);
        // Unlike the offset, the topic must be given.
        const std::int64_t topic = required_whole_arg(r, "topicId");
        // status defaults to 2.
        return topic_page_answer(
            queries_of(s).getTopicPublisher(offset, topic, whole_arg(r, "status", 2)));
    });
    add_guarded(set, services, "getTopicSubscriber", E,
                [](const DataServices& s, const Request& r) {
                    const std::int64_t offset = whole_arg(r, "offset", 0);
                    const std::int64_t topic = required_whole_arg(r, "topicId");
                    // This result is a string, wrapped directly rather than through
                    // topic_page_answer.
                    return Answer::json(
                        queries_of(s).getTopicSubscriber(offset, topic, whole_arg(r, "status", 2)));
                });

    // ---- devices: pages of 10 ----
    add_guarded(set, services, "GetDeviceList", E, [](const DataServices& s, const Request& r) {
        // The page is checked before any query runs, so an out-of-range page reaches no query.
        const std::int64_t offset = page_offset(r);
        return Answer::json(queries_of(s).get_device_list(r.arg("status").value_or("all"),
                                                          r.arg("search"), offset));
    });
    add_guarded(set, services, "GetDevicePublishedMessages", E,
                [](const DataServices& s, const Request& r) {
                    const std::int64_t offset = page_offset(r);
                    return Answer::json(queries_of(s).device_received_messages(
                        r.arg("client_no"), r.arg("device_id"), offset));
                });
    add_guarded(
        set, services, "GetDeviceSentMessages", E, [](const DataServices& s, const Request& r) {
            const std::int64_t offset = page_offset(r);
            return Answer::json(
                queries_of(s).device_sent_messages(r.arg("client_no"), r.arg("device_id"), offset));
        });
    add_guarded(set, services, "GetDeviceDetails", S, [](const DataServices& s, const Request& r) {
        const auto client_no = given_arg(r, "client_no");
        const auto client_id = given_arg(r, "client_id");
        // Either id is enough; both are passed on, each possibly absent.
        if (!client_no && !client_id) {
            base::logger_p->info("Invalid parameter");
            return failed(R"("status-reason":"Invalid parameter")");
        }
        return Answer::json(queries_of(s).get_device_details(client_no, client_id));
    });
    add_guarded(set, services, "SubscribeTopics", failed(""),
                [](const DataServices& s, const Request& r) {
                    // An empty id would list the subscriptions of every client.
                    const auto device = given_arg(r, "device_id");
                    if (!device) return invalid_data();
                    return Answer::json(queries_of(s).getActiveSubscribeTopic(*device));
                });
    add_guarded(set, services, "GetDeviceProperties", failed(R"("reason":"Internal Server Error")"),
                [](const DataServices& s, const Request& r) {
                    const auto device = given_arg(r, "device_id");
                    if (!device) return invalid_data();
                    return Answer::json(queries_of(s).get_device_properties(*device));
                });
    add_guarded(set, services, "updatedevicename", E, [](const DataServices& s, const Request& r) {
        // Both arguments are required, and the query's answer is returned as plain text.
        const std::string name = required_arg(r, "name");
        const std::string client = required_arg(r, "c_name");
        return Answer::text(queries_of(s).updatedevicename(name, client));
    });

    // ---- commands ----
    add_guarded(set, services, "DeviceSentCommand",
                failed(R"("status-reason":"Internal Server Error")"), send_command);
    add_guarded(set, services, "SendDisconnect", E, send_disconnect);
    add_guarded(set, services, "TopicCommandSend", S, topic_command);
    add_guarded(set, services, "CleanMessageQueue", E, [](const DataServices& s, const Request& r) {
        // Without an id there is no client to clear.
        const auto id = r.arg("id");
        // Without an id nothing is cleared and the answer is empty.
        if (!id) return Answer::empty();
        if (!s.clean_message_queue) throw std::runtime_error("No event writer to clear with");
        // The result of the clearing is not looked at; the answer echoes the id either way.
        s.clean_message_queue(*id);
        return Answer::text(*id);
    });

    // ---- error log, broker properties ----
    add_guarded(set, services, "GetErrorLogs", S, [](const DataServices& s, const Request& r) {
        // The error log uses the same pages of 10 as the device lists.
        return Answer::json(queries_of(s).get_error_log(page_offset(r)));
    });
    add_guarded(set, services, "GetBrokerProperties", failed(R"("reason":"Internal Server Error")"),
                [](const DataServices& s, const Request&) { return broker_properties(s); });
}

}  // namespace data

// Collects the pointers and callbacks the data handlers use. The settings are read once, when this
// is called, and the pointers given in are stored as they are.
DataServices process_data_services(console_queries::Queries* queries,
                                   commands::ConsoleCommands* broker, const std::string& ui_dir) {
    const auto& settings = base::globalvar::settings();
    DataServices s;
    s.queries = queries;
    s.broker = broker;
    // The event writer is looked up at each call; with none, the call returns false.
    s.clean_message_queue = [](const std::string& client_id) {
        auto* writer = persistence::dbupdate();
        return writer && writer->cleanmsgqueue(client_id);
    };
    // Every handler shares the process-wide dashboard counters.
    s.counters = &live::dashboard_cache::counters();
    s.clustering_enabled = settings.clustering_enabled;
    // With TLS off the settings keep their default CA path; the file's own row is then the
    // one the process read at start.
    if (settings.tls_enabled)
        s.ca_certificate_path = settings.CertAuth;
    else
        s.ca_certificate_path = base::globalvar::settings_reader().get("TLS", "CA_CERTIFICATE");
    s.mqtt_conf_path = base::globalvar::mqtt_config;
    // Handlers end the process only through this callback, with the status they give.
    s.exit_process = [](int status) { base::end_process(status); };
    s.ui_dir = ui_dir;
    return s;
}

void add_data_handlers(HandlerSet& set, const DataServices& services) {
    // One shared copy of the services is made here and handed to every handler group, so the
    // caller's object need not outlive the handlers.
    const auto shared = std::make_shared<const DataServices>(services);
    data::add_device_handlers(set, shared);
    data::add_dashboard_handlers(set, shared);
    data::add_settings_handlers(set, shared);
    data::add_widget_handlers(set, shared);
}

}  // namespace console

// The broker settings handlers: the settings mirror (read and edit) and the TLS switch.
#include <nlohmann/json.hpp>

#include "base/ini_reader.h"
#include "base/logging.h"
#include "console/data_internal.h"
#include "console/tls_switch.h"
#include "console_queries/queries.h"

namespace console::data {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The CA row shows the certificate text. The file is the one the process read at start: the
// row itself can be edited from the console, and a path taken from it would let any console
// user read any file the process can read.
constexpr std::size_t max_certificate_bytes = 1 << 20;

std::optional<std::string> ca_certificate_text(const DataServices& s) {
    try {
        if (!s.ca_certificate_path) throw std::runtime_error("no CA certificate was configured");
        if (!tls_switch::readable_file(*s.ca_certificate_path))
            throw std::runtime_error("cannot read " + *s.ca_certificate_path);
        std::string text = tls_switch::read_file(*s.ca_certificate_path);
        if (text.size() > max_certificate_bytes)
            throw std::runtime_error(*s.ca_certificate_path + " is larger than 1 MB");
        return text;
    } catch (const std::exception& e) {
        LOGP_ERROR("Unable to find CA Certificate {}", e.what());
        return std::nullopt;
    }
}

Answer read_settings(const DataServices& s, const Request& r) {
    const auto rows = queries_of(s).get_broker_conf(r.arg("conf"));
    ordered_json data = ordered_json::object();
    for (const auto& [name, value] : rows) {
        if (name == "TLS.CA_CERTIFICATE" || name == "tls.ca_certificate") {
            if (auto text = ca_certificate_text(s)) {
                data[name] = std::move(*text);
                continue;
            }
        }
        data[name] = value;
    }
    return Answer::json(dump(ordered_json{{"data", std::move(data)}, {"status", "Success"}}));
}

Answer edit_setting(const DataServices& s, const Request& r) {
    try {
        const auto key = r.arg("conf_key");
        const auto value = r.arg("conf_value");
        if (key && value && queries_of(s).set_broker_conf(*key, *value))
            return Answer::json(R"({"status":"Success"})");
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    return failed(R"("reason":"Internal Error")");
}

constexpr const char* encryption_row = "ENCRYPTION.TLS_ENCRYPTION";

// A switch that cannot be made safely: the failure answer with the operator's reason.
Answer refused(const std::string& why) {
    LOGP_ERROR("TLS switch refused: {}", why);
    return Answer::json(
        dump(ordered_json{{"status", "Failed"}, {"reason", "Internal Error"}, {"detail", why}}));
}

// The TLS switch: TLS_ENCRYPTION of mqtt.conf's [ENCRYPTION] section (and its mirror row) set
// to the new value, then the process ends so that the next start serves with it. Nothing
// changes, and the process goes on, when the file has no such line, when the next start could
// not serve with the new value, or when the file cannot be replaced.
Answer switch_tls(const DataServices& s, const Request& r) {
    const auto tls = r.arg("tls");
    if (!tls) throw ArgumentError("Missing argument tls");
    const bool on = base::ini::lower(*tls) == "true";
    const std::string value = on ? "TRUE" : "FALSE";
    if (s.mqtt_conf_path.empty()) throw std::runtime_error("No settings file to switch in");

    const std::string old_text = tls_switch::read_file(s.mqtt_conf_path);
    const auto edit = tls_switch::set_encryption(old_text, value);
    if (edit.changed == 0)
        return refused("mqtt.conf has no TLS_ENCRYPTION key in its [ENCRYPTION] section");
    if (auto why = tls_switch::what_blocks(edit.text, on, tls_switch::readable_file))
        return refused(*why);

    auto& q = queries_of(s);
    const auto before = q.get_broker_conf(std::string(encryption_row));
    if (!q.set_broker_conf(encryption_row, value)) return failed(R"("reason":"Internal Error")");
    try {
        tls_switch::replace_file(s.mqtt_conf_path, edit.text);
    } catch (...) {
        // The mirror row goes back to what the file still says.
        if (!before.empty()) q.set_broker_conf(encryption_row, before.front().second);
        throw;
    }
    base::logger_p->info("Updated TLS configuration. Shutting down server. Please restart");
    Answer a = Answer::json(
        dump(ordered_json{{"status", "Success"},
                          {"reason", std::string("TLS switched ") + (on ? "on" : "off") +
                                         "; the broker is stopping"}}));
    const auto exit_process = s.exit_process;
    a.after_sent = [exit_process] {
        if (exit_process) exit_process(0);
    };
    return a;
}

}  // namespace

void add_settings_handlers(HandlerSet& set, const Services& services) {
    add_guarded(set, services, "BrokerConf", failed(R"("reason":"Internal Server Error")"),
                [](const DataServices& s, const Request& r) {
                    return r.method == "POST" ? edit_setting(s, r) : read_settings(s, r);
                });
    add_guarded(set, services, "SetBrokerTLS", failed(R"("reason":"Internal Error")"), switch_tls);
}

}  // namespace console::data

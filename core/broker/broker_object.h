#pragma once
// The broker object `MQTTbroker`: the system's one handle on the MQTT engine.
//
// The start-up builds one object from the settings, registers it (setbrokerobject) and calls
// connect(), which starts the engine with every setting and callback. While the engine starts
// it calls Get_Broker_Id, and the object loads the MQTT credentials and topic access rules of
// the configured back end into the engine (startup_load.h). Afterwards the stored-message
// delivery, the rule engine, the console, the REST API, the cluster links and the extensions
// send publishes, acknowledgements, disconnects, credential, access-rule and limit changes
// through its commands.
//
// Commands
//   Every command catches every failure, logs it at ERROR on logger_p and returns nothing
//   (std::nullopt); updateACL returns false and get_broker_properties_HttpHandler_call an empty
//   record instead. private_publish and private_ack return 1 when the engine sent the packet
//   and 0 when it did not; callers change stored state only on those two values.
//
// Threads
//   Commands may be called from any thread at once, also from inside engine callbacks; each
//   call returns its own engine result. `credentials_list` has a lock of its own, held only
//   while the list is read or changed (never across an engine call). connect() and the
//   start-up load run on the main thread (Get_Broker_Id on the engine's starting thread).
//   The console's send-to-topic files its `received` record on the event queue
//   (event_records.h) when persistence is on.
//
// Files (this folder)
//   broker_object.cpp        the object, the engine start, the registered and current object
//   message_commands.cpp     publish, acknowledge, disconnect, server properties
//   access_commands.cpp      credentials, access rules, the data-rate limit
//   command_arguments.cpp    the argument texts the commands parse
//   publish_count_reset.cpp  the publish-count reset
//   extension_threads.cpp    the data-integration and custom-authentication threads
//   engine_callbacks.cpp     the callback table handed to the engine
//   The notices to the peers are in cluster/cluster_notices.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/job_scheduler.h"
#include "base/settings.h"
#include "bridge/ack_names.h"
#include "broker/engine_loader.h"
#include "broker/extension_threads.h"
#include "commands/console_commands.h"
#include "commands/resend_commands.h"
#include "datastore/store.h"

namespace broker {

// ---- pure helpers (unit-tested as tables) ----------------------------------------------

// The bytes a publish command sends for a payload text: a bytes-literal text (b'...' or
// b"...") stands for the bytes it denotes, any other text for its UTF-8 bytes.
std::string prepare_payload(std::string_view message);

// MQTT 5 properties of private_publish, taken from a JSON properties text.
struct PublishProperties {
    std::uint32_t subscription_identifier = 0;
    // Every identifier of a delivery that matched several subscriptions (stored as
    // `subscription_identifiers`); empty when the text names at most one.
    std::vector<std::uint32_t> subscription_identifiers;
    int payload_format_indicator = 0;
    int topic_alias = 0;
    std::uint32_t message_expiry_interval = 0;
    std::string user_property;  // raw user-property bytes (user_property_bytes, mqtt5_props.h)
    std::string correlation_data;
    std::string content_type;
    std::string response_topic;
    bool operator==(const PublishProperties&) const = default;
};
// Parses `properties`; nothing or an empty text gives the defaults. A text that is not a JSON
// object, or a value of the wrong kind, gives the defaults and the failure text in `error`.
PublishProperties parse_publish_properties(const std::optional<std::string>& properties,
                                           std::string* error);

// The first publish-count reset hour: ((local_hour / interval_hours) + 1) * interval_hours,
// modulo 24. interval_hours must be at least 1 (std::invalid_argument otherwise).
int first_reset_hour(int local_hour, int interval_hours);

// A client-id pattern list text (a JSON array of texts, e.g. ["dev.*", "x"]): the patterns, or
// nothing with the failure text in `error`.
std::optional<std::vector<std::string>> parse_client_patterns(std::string_view text,
                                                              std::string* error);

// How updateACL reads its action: the lower-case action contained in "update" (so also the
// empty text) updates; else contained in "delete" deletes; anything else does nothing.
enum class AclAction { update, remove, none };
AclAction acl_action(std::string_view action);

// The fixed customer key of the one customer's data-rate limit.
inline constexpr const char data_limit_customer_key[] = "LUMCU";

// The 13 $SYS topic names, inserted into topic_details by the start-up load.
extern const std::vector<std::string> lst_systopics;

// ---- collaborators ---------------------------------------------------------------------

// The callbacks handed to start_broker (mqttbroker.h's mqttbroker_callbacks: the ten
// client-event callbacks, demo_error and logging_module; Get_Broker_Id is the broker object's
// own) and the will-publication report.
struct EngineCallbacks : mqttbroker_callbacks {
    EngineCallbacks() : mqttbroker_callbacks{} {}
    // Installed with set_will_publish_callback before start_broker.
    mqttbroker_on_will_publish_cb on_will_publish = nullptr;
};

class MQTTbroker;

// The bridge's callbacks (bridge/callbacks.h, engine_errors.h); the broker object's default.
EngineCallbacks bridge_callbacks();
// Gives the callbacks the broker object's updateACL and distributed_publish (rule hits,
// inter-broker clients) and the cluster links. The object must outlive the process's engine.
void install_bridge_commands(MQTTbroker& broker);

// The start-up load of one back end, run from Get_Broker_Id (startup_load.h gives the four
// variants and how_to_load_from_datastore()).
using StartupLoad = std::function<void(MQTTbroker&)>;

// ---- the broker object -----------------------------------------------------------------

// What the object is built with: the settings of the process (the 26 construction settings of
// the engine among them), a copy of the one value (globalvar::settings()) or a test's own.
using BrokerConfig = base::globalvar::Settings;

struct Credential {
    std::string username;
    std::string password;          // stored form
    commands::ClientsArg clients;  // as given
    bool operator==(const Credential&) const = default;
};

// How long a reconnecting persistent session's new traffic waits, at most, for its stored
// messages (persistence on): the writer stores a connect within a few seconds under load, and
// the delivery's pass for the client follows at once.
inline constexpr std::chrono::milliseconds stored_delivery_wait{10'000};

class MQTTbroker final : public commands::ResendCommands, public commands::ConsoleCommands {
public:
    // Builds the object; its last step hands private_publish to the extensions
    // (set_mqtt_publish_hook; a failure is logged and the object is still built).
    // `api` is the engine table (the process-wide one when nullptr, looked up at each call).
    explicit MQTTbroker(BrokerConfig config, const EngineApi* api = nullptr,
                        bool hand_publish_to_extensions = true);
    ~MQTTbroker();
    MQTTbroker(const MQTTbroker&) = delete;
    MQTTbroker& operator=(const MQTTbroker&) = delete;

    const BrokerConfig& config() const { return cfg_; }

    // The callbacks connect() hands to the engine, and the start-up load Get_Broker_Id runs.
    void set_engine_callbacks(const EngineCallbacks& callbacks) { callbacks_ = callbacks; }
    void set_startup_load(StartupLoad load) { startup_load_ = std::move(load); }
    // What connect() runs once the engine's start call has returned: the rule engine's
    // add_custom_schedule_jobs.
    void set_custom_schedule_jobs(std::function<void()> add) {
        custom_schedule_jobs_ = std::move(add);
    }

    // Starts the engine; returns the engine start status (-3 when the engine could not be
    // called at all). The loaded credentials and the data-rate limit go into the engine at the
    // end of Get_Broker_Id, before the engine accepts a client.
    int connect();
    // Engine callback during the start: keeps the id and runs the start-up load.
    void Get_Broker_Id(std::string Broker_Id);
    const std::string& broker_id() const { return Broker_Id_; }
    const mqttbroker_listener& listener() const { return listener_; }

    // ---- commands ----
    std::optional<int> private_publish(
        const std::string& username, const std::string& clientid, const std::string& topic_name,
        const std::string& message, int qos, int retain = 0, int packetid = 0, int dup = 0,
        const std::optional<std::string>& properties = std::nullopt) override;
    std::optional<int> private_publish_HttpHandler_call(const std::string& username,
                                                        const std::string& clientid,
                                                        const std::string& topic_name,
                                                        const std::string& message, int qos,
                                                        int retain, int packetid, int dup,
                                                        bool propagate = true) override;
    std::optional<int> distributed_publish(const std::string& username,
                                           const std::optional<std::string>& clientid,
                                           const std::string& topic_name,
                                           const std::string& message, int qos, int retain,
                                           int packetid, int dup, double time_stamp);
    std::optional<int> distributed_publish_HttpHandler_call(
        const std::string& username, const std::optional<std::string>& clientid,
        const std::string& topic_name, const std::string& message, int qos, int retain,
        int packetid, int dup, double time_stamp) override;
    std::optional<int> private_ack(const std::string& username, const std::string& clientid,
                                   int pktid, mqtt::PacketType acktype) override;
    std::optional<int> stored_messages_sent(const std::string& clientid) override;
    std::optional<int> holds_in_flight(const std::string& clientid, const std::string& topic_name,
                                       const std::string& message, int pktid, bool pubrel) override;
    std::optional<int> disconnect_fromui_HttpHandler_call(const std::string& username,
                                                          const std::string& clientid,
                                                          int reason_code,
                                                          bool propagate = true) override;
    std::vector<std::pair<std::string, std::int64_t>> get_broker_properties_HttpHandler_call(
        const std::string& username) override;
    void add_dbcredential(const std::string& username, const std::string& password,
                          const commands::ClientsArg& clients, int addordel,
                          bool propagate = true) override;
    void update_dbcredential(const std::string& username, const std::string& password,
                             const commands::ClientsArg& clients) override;
    bool updateACL(int isClientid, const std::string& acl_type, const std::string& action,
                   int publish_access, const std::string& publish_topics, int subscribe_access,
                   const std::string& subscribe_topics, bool propagate = true) override;
    void updateLimiters(const std::string& customer_name, int data_interval,
                        std::int64_t data_limit, int is_delete);
    // The start-up load's hand-over of the stored sessions and retained messages
    // (mqttbroker.h); each returns how many the engine took (0 when the engine table has no
    // such entry point).
    std::size_t restore_sessions(const std::vector<mqttbroker_stored_session>& sessions);
    std::size_t restore_retained(const std::vector<mqttbroker_stored_retained>& messages);

    // Body of the publish-count reset thread; never returns.
    [[noreturn]] void update_start_hour_for_publish_limit_interval();
    // The reset itself: logs and calls the engine's reset_publish_count.
    void reset_publish_count();
    // Adds the first-reset job (at `hour`:00, once) that then adds the every-N-hours job.
    void schedule_publish_count_reset(base::JobScheduler& scheduler, int local_hour_now);

    // ---- extension threads ----
    // Starts the custom-authentication thread in custom mode; true when started.
    bool enable_remote();
    // Starts the data-integration thread when DATA_INTEGRATION is set; true when started,
    // nullopt after a failure.
    std::optional<bool> enable_datastore();

    // ---- state ----
    // Appends one loaded credential (start-up load).
    void append_credential(Credential credential);
    std::vector<Credential> credentials() const;
    // "Credentials:{}" text: user names with their patterns, never the passwords.
    std::string credentials_log_text() const;
    int log_level() const { return log_level_; }
    int authentication_mode() const;

    // The process-wide hook and authentication queues (event_records.h).
    events::HookQueue& custom_hooks_queue;
    events::AuthQueue& auth_queue;

private:
    const EngineApi& api() const;
    // Steps 3 and 4 of connect(): the loaded credentials and the data-rate limit into the engine.
    void push_credentials_and_limit();
    bool credentials_pushed_ = false;
    std::vector<std::string> client_patterns(const commands::ClientsArg& clients,
                                             int addordel) const;
    // The patterns the engine gets for `username`: client_patterns(), except for the
    // inter-broker account (none with clustering off, the link client ids in cluster mode).
    std::vector<std::string> engine_patterns(const std::string& username,
                                             const commands::ClientsArg& clients,
                                             int addordel) const;

    BrokerConfig cfg_;
    const EngineApi* api_;
    EngineCallbacks callbacks_;
    StartupLoad startup_load_;
    std::function<void()> custom_schedule_jobs_;
    int log_level_ = 20;
    std::string Broker_Id_;
    mqttbroker_listener listener_{};

    mutable std::mutex credentials_mutex_;
    std::vector<Credential> credentials_list_;
};

// ---- module state ----------------------------------------------------------------------

// The registered broker object (empty until setbrokerobject). The console, the REST API and
// the cluster links reach the object through it.
void setbrokerobject(MQTTbroker* broker);
MQTTbroker* mqtt_broker();

// The object built last (the one instance of the process): the engine's C callbacks reach it
// through this, with or without persistence.
MQTTbroker* current_broker();

}  // namespace broker

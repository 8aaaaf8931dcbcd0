#pragma once
// Loading of the MQTT engine libmqttbroker and its table of entry points.
//
// The engine is a loadable module (<root>/lib/libmqttbroker.so, reached from the working
// directory <root>/bin as ./../lib/libmqttbroker.so). load_engine() opens it with dlopen and
// resolves every entry point with dlsym; a missing library or a missing entry point is an
// EngineLoadError whose text names the library or the symbol, and the start-up stops on it.
//
// Everything else reaches the engine only through an EngineApi table: the broker object keeps
// a pointer to one (the process-wide table by default), and unit tests hand it a table of
// their own functions.
//
// Threads: load_engine()/install_engine() run once on the main thread during start-up;
// engine_api() may then be called from any thread. The entry points themselves are
// thread-safe (see mqttbroker.h).

#include <stdexcept>
#include <string>

#include "engine/include/mqttbroker.h"

namespace broker {

struct EngineApi {
    decltype(&::start_broker) start_broker = nullptr;
    decltype(&::distributed_publish) distributed_publish = nullptr;
    decltype(&::private_publish) private_publish = nullptr;
    decltype(&::private_ack) private_ack = nullptr;
    decltype(&::disconnect_fromui) disconnect_fromui = nullptr;
    decltype(&::force_disconnect_client) force_disconnect_client = nullptr;
    decltype(&::get_broker_properties) get_broker_properties = nullptr;
    decltype(&::update_acl) update_acl = nullptr;
    decltype(&::add_dbcredential) add_dbcredential = nullptr;
    decltype(&::update_customer_limits) update_customer_limits = nullptr;
    decltype(&::reset_publish_count) reset_publish_count = nullptr;
    decltype(&::RUVOAuth) RUVOAuth = nullptr;
    // Entry points of our own beside the system's.
    decltype(&::connect_is_held) connect_is_held = nullptr;
    decltype(&::set_will_publish_callback) set_will_publish_callback = nullptr;
    decltype(&::set_persistence_enabled) set_persistence_enabled = nullptr;
    decltype(&::set_control_namespace) set_control_namespace = nullptr;
    decltype(&::set_inter_broker_account) set_inter_broker_account = nullptr;
    decltype(&::pause_publishers) pause_publishers = nullptr;
    decltype(&::hold_client_publishers) hold_client_publishers = nullptr;
    decltype(&::restore_sessions) restore_sessions = nullptr;
    decltype(&::restore_retained) restore_retained = nullptr;
    decltype(&::set_listen_address) set_listen_address = nullptr;
    decltype(&::private_publish_ids) private_publish_ids = nullptr;
    decltype(&::set_stored_delivery_wait) set_stored_delivery_wait = nullptr;
    decltype(&::stored_messages_sent) stored_messages_sent = nullptr;
    decltype(&::console_publish) console_publish = nullptr;
    decltype(&::list_connected_clients) list_connected_clients = nullptr;
    decltype(&::holds_in_flight) holds_in_flight = nullptr;
    decltype(&::peer_publish) peer_publish = nullptr;
    decltype(&::hold_received_payload) hold_received_payload = nullptr;
    decltype(&::release_payload_hold) release_payload_hold = nullptr;
};

class EngineLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the installed engine lives, relative to the working directory.
inline constexpr const char engine_library_path[] = "./../lib/libmqttbroker.so";

// Opens the library and resolves every entry point of EngineApi. Throws EngineLoadError.
// The library stays loaded for the life of the process.
EngineApi load_engine(const std::string& path = engine_library_path);

// Makes `api` the process-wide table.
void install_engine(const EngineApi& api);
// The process-wide table; throws std::logic_error before install_engine().
const EngineApi& engine_api();
bool engine_installed();

}  // namespace broker

/*
 * Opens the engine shared library, resolves each entry point into an EngineApi table, and keeps
 * one process-wide copy of a table for engine_api(). Building a table and installing it are
 * separate steps: load_engine() only returns a table, and engine_api() refuses to answer until
 * install_engine() has copied one in and set the flag. The dlopen handle is never closed, so the
 * resolved function pointers stay valid for the life of the process.
 */
#include "broker/engine_loader.h"

#include <dlfcn.h>

#include <atomic>

namespace broker {
namespace {

// Written only by install_engine(); g_installed is stored after the copy, so a thread that reads
// it as true also sees the copied table.
EngineApi g_api;
std::atomic<bool> g_installed{false};

template <class Fn>
void resolve(void* handle, const std::string& path, const char* name, Fn& slot) {
    // Clears any earlier error so that the dlerror() after dlsym() reports only this lookup; a
    // null symbol with no error is also refused.
    dlerror();
    void* sym = dlsym(handle, name);
    if (const char* err = dlerror(); err != nullptr || sym == nullptr)
        throw EngineLoadError("MQTT engine " + path + " has no entry point " + name +
                              (err ? std::string(": ") + err : std::string()));
    // The target type comes from the slot itself, which the header declares with decltype of the
    // engine's own prototype.
    slot = reinterpret_cast<Fn>(sym);
}

}  // namespace

EngineApi load_engine(const std::string& path) {
    // RTLD_NOW binds every undefined symbol at open, so a library with unresolved dependencies
    // fails here rather than at its first call; RTLD_LOCAL keeps its symbols out of lookups for
    // libraries opened later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* err = dlerror();
        throw EngineLoadError("Unable to load the MQTT engine " + path + ": " +
                              (err ? err : "unknown failure"));
    }
    EngineApi api;
// Stringizes the field name, so each symbol looked up is spelled exactly like its EngineApi field;
// the first missing one throws, and the fields after it stay null.
#define LUMORA_RESOLVE(name) resolve(handle, path, #name, api.name)
    LUMORA_RESOLVE(start_broker);
    LUMORA_RESOLVE(distributed_publish);
    LUMORA_RESOLVE(private_publish);
    LUMORA_RESOLVE(private_ack);
    LUMORA_RESOLVE(disconnect_fromui);
    LUMORA_RESOLVE(force_disconnect_client);
    LUMORA_RESOLVE(get_broker_properties);
    LUMORA_RESOLVE(update_acl);
    LUMORA_RESOLVE(add_dbcredential);
    LUMORA_RESOLVE(update_customer_limits);
    LUMORA_RESOLVE(reset_publish_count);
    LUMORA_RESOLVE(RUVOAuth);
    LUMORA_RESOLVE(connect_is_held);
    LUMORA_RESOLVE(set_will_publish_callback);
    LUMORA_RESOLVE(set_persistence_enabled);
    LUMORA_RESOLVE(set_control_namespace);
    LUMORA_RESOLVE(set_inter_broker_account);
    LUMORA_RESOLVE(pause_publishers);
    LUMORA_RESOLVE(hold_client_publishers);
    LUMORA_RESOLVE(restore_sessions);
    LUMORA_RESOLVE(restore_retained);
    LUMORA_RESOLVE(set_listen_address);
    LUMORA_RESOLVE(private_publish_ids);
    LUMORA_RESOLVE(set_stored_delivery_wait);
    LUMORA_RESOLVE(stored_messages_sent);
    LUMORA_RESOLVE(console_publish);
    LUMORA_RESOLVE(list_connected_clients);
    LUMORA_RESOLVE(holds_in_flight);
    LUMORA_RESOLVE(peer_publish);
    LUMORA_RESOLVE(hold_received_payload);
    LUMORA_RESOLVE(release_payload_hold);
#undef LUMORA_RESOLVE
    return api;
}

void install_engine(const EngineApi& api) {
    g_api = api;
    g_installed = true;
}

const EngineApi& engine_api() {
    // Reads the atomic flag on each call, so callers on any thread get an exception rather than a
    // table of null pointers.
    if (!g_installed) throw std::logic_error("the MQTT engine is not loaded");
    return g_api;
}

bool engine_installed() {
    return g_installed;
}

}  // namespace broker

/*
 * Carries engine events to user extensions on two consumer threads. data_consumer pops hook
 * records, and process_hook_record stamps each with a datetime and hands it to its sink.
 * remoteauth loads the custom authentication file, then pops requests; process_auth_request
 * decides each one and send_auth_verdict answers through RUVOAuth with arguments built by
 * auth_verdict. enable_remote and enable_datastore start these threads from the broker object
 * according to its configuration. Every step catches std::exception and logs it, so a failure
 * never ends a loop.
 */
#include "broker/extension_threads.h"

#include <exception>

#include "base/logging.h"
#include "base/process_threads.h"
#include "broker/broker_object.h"

namespace broker {

// The record is taken by value so that datetime can be written into whichever alternative it
// holds; a variant holding neither alternative is passed over without a call.
void process_hook_record(events::HookRecord record, const HookSinks& sinks) {
    try {
        if (auto* recv = std::get_if<exthost::ReceivedRecord>(&record)) {
            recv->datetime = exthost::hook_datetime(recv->timestamp);
            sinks.received(*recv);
        } else if (auto* sent = std::get_if<exthost::SentRecord>(&record)) {
            sent->datetime = exthost::hook_datetime(sent->timestamp);
            sinks.sent(*sent);
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

AuthVerdictArgs auth_verdict(const events::AuthRequest& request, bool accepted) {
    AuthVerdictArgs v;
    // For example, a refused withwill request gives auth_failed 1 and status 2, and its will
    // fields stay empty strings with qos and retain at 0.
    v.auth_failed = accepted ? 0 : 1;
    switch (request.tag) {
        case events::AuthRequest::Tag::v5:
            v.status = 0;
            break;
        case events::AuthRequest::Tag::withoutwill:
            v.status = accepted ? 0 : 2;
            break;
        case events::AuthRequest::Tag::withwill:
            // Only an accepted request with a will sends status 1 together with the will fields.
            v.status = accepted ? 1 : 2;
            v.willtopic_name = request.willtopic_name;
            v.willmessage = request.willmessage;
            v.willtopic_qos = request.willtopic_qos;
            v.willretain = request.willretain;
            break;
    }
    return v;
}

void process_auth_request(const events::AuthRequest& request, const AuthDecider& decide,
                          const EngineApi& api) {
    // A client that went away while its request waited is not decided: the extension would only
    // spend its time on it while the clients behind it wait.
    if (api.connect_is_held != nullptr &&
        api.connect_is_held(request.clientfd, request.fd_iset) == 0) {
        base::logger_p->debug(
            "Custom Authentication for clientid:{} dropped: the client is no longer waiting",
            request.clientid);
        return;
    }
    // Starts at failed, so an exception thrown by decide leaves the request refused.
    exthost::AuthVerdict verdict = exthost::AuthVerdict::failed;
    try {
        verdict = decide({request.username, request.password, request.clientid, request.ipaddr});
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    if (verdict == exthost::AuthVerdict::failed) {
        // Why it failed is logged already (above, or by the extension host). The client is
        // refused now rather than left to the engine's hold time-out.
        LOGP_ERROR(
            "Custom Authentication for clientid:{} could not be decided; the client is refused",
            request.clientid);
    }
    const bool accepted = verdict == exthost::AuthVerdict::accepted;
    // Used only in the log line: v5 gives 5, and both other tags give 4.
    const int version = request.tag == events::AuthRequest::Tag::v5 ? 5 : 4;
    base::logger_p->info("Custom Authentication for clientid:{} version:{} {}", request.clientid,
                         version, accepted ? "Success" : "Failed");
    send_auth_verdict(request, accepted, api);
}

void send_auth_verdict(const events::AuthRequest& request, bool accepted, const EngineApi& api) {
    try {
        // A table without RUVOAuth throws into the catch below, so no verdict is sent and the
        // reason is only logged.
        if (api.RUVOAuth == nullptr) throw std::runtime_error("the MQTT engine is not loaded");
        const AuthVerdictArgs v = auth_verdict(request, accepted);
        // Credentials and connect fields go through as they arrived in the request; only the will
        // fields, auth_failed and status come from auth_verdict. Every string is passed as a
        // pointer and a length.
        api.RUVOAuth(request.username.data(), request.username.size(),
                     reinterpret_cast<const uint8_t*>(request.password.data()),
                     request.password.size(), request.clientid.data(), request.clientid.size(),
                     v.willtopic_name.data(), v.willtopic_name.size(),
                     reinterpret_cast<const uint8_t*>(v.willmessage.data()), v.willmessage.size(),
                     v.willtopic_qos, v.willretain, request.cleansession, request.time_stamp,
                     request.ipaddr.data(), request.ipaddr.size(), request.Type, request.clientfd,
                     request.keep_alive, v.auth_failed, v.status, request.fd_iset);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void data_consumer(events::HookQueue& queue) {
    // Default-constructed sinks point at the extension host's received and sent hooks.
    const HookSinks sinks;
    for (;;) process_hook_record(queue.pop(), sinks);
}

void remoteauth(events::AuthQueue& queue, std::string custom_authentication_handle_path,
                const EngineApi* api) {
    try {
        // A load failure is logged and the request loop still starts.
        exthost::load_custom_authentication(custom_authentication_handle_path);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    const AuthDecider decide = exthost::call_custom_authenticate;
    // api is dereferenced for every request, so it must be non-null and stay valid for as long as
    // the thread runs.
    for (;;) process_auth_request(queue.pop(), decide, *api);
}

bool MQTTbroker::enable_remote() {
    try {
        // A broker that is not in custom mode returns false, and so does a failed thread start;
        // callers cannot tell these two apart.
        if (authentication_mode() != commands::auth_custom) return false;
        // The table pointer is taken on the calling thread, so the new thread uses the table in
        // force at start. this is captured, so the broker must outlive the thread that reads
        // auth_queue and cfg_ through it.
        const EngineApi* e = &api();
        base::process_threads().start("remoteauth", [this, e] {
            remoteauth(auth_queue, cfg_.custom_authentication_handle_path, e);
        });
        return true;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return false;
    }
}

std::optional<bool> MQTTbroker::enable_datastore() {
    try {
        // Unlike enable_remote, a failed start yields nullopt, so callers can tell disabled
        // (false) from failed (nullopt).
        if (!cfg_.custom_hooks.DATA_INTEGRATION) return false;
        base::process_threads().start("data_consumer",
                                      [this] { data_consumer(custom_hooks_queue); });
        return true;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

}  // namespace broker

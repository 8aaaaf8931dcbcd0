#pragma once
// The data-integration thread and the custom-authentication thread of the broker object.
//
// Both threads join the engine callbacks to the user extension files without making the
// engine's threads wait for user code: the callbacks only queue (hook records on the hook
// queue, authentication requests on the authentication queue) and these threads, one each,
// take the entries in queue order and call the extensions one at a time.
//
// Data integration: every record goes to custom_store's on_message_received_hook ("recv") or
// on_message_sent_hook ("sent") with its local `datetime` added. A failing hook is logged and
// the next record follows.
//
// Custom authentication: the custom authentication file is run once when the thread starts;
// every request is then decided by its custom_authenticate and answered with one RUVOAuth
// verdict (table in auth_verdict()). A request whose decision failed (no custom_authenticate,
// an exception) is refused at once, like a refusing decision, and its failure is logged. A
// request whose client has gone away meanwhile (the engine's connect_is_held says so) is
// dropped before it reaches the extension, so connects closed in a burst do not hold up the
// clients queued behind them.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "broker/engine_loader.h"
#include "events/extension_queues.h"
#include "exthost/extension_host.h"

namespace broker {

// ---- hook records ----------------------------------------------------------------------

// The hand-off of one record to the extension; each returns false on a failure (logged).
struct HookSinks {
    std::function<bool(const exthost::ReceivedRecord&)> received =
        exthost::call_on_message_received;
    std::function<bool(const exthost::SentRecord&)> sent = exthost::call_on_message_sent;
};

// Adds `datetime` and hands the record to its hook. Never throws.
void process_hook_record(events::HookRecord record, const HookSinks& sinks = {});

// ---- authentication requests -----------------------------------------------------------

// The varying part of a RUVOAuth verdict.
struct AuthVerdictArgs {
    std::string willtopic_name;
    std::string willmessage;
    int willtopic_qos = 0;
    int willretain = 0;
    int auth_failed = 0;
    int status = 0;
};
//   request      accepted (auth_failed, status)   refused    will fields sent
//   v5           0, 0                             1, 0       none
//   withoutwill  0, 0                             1, 2       none
//   withwill     0, 1                             1, 2       the request's will
AuthVerdictArgs auth_verdict(const events::AuthRequest& request, bool accepted);

using AuthDecider = std::function<exthost::AuthVerdict(const exthost::AuthRequest&)>;

// Decides one request, logs the decision and sends the verdict through api.RUVOAuth. A request
// whose connect is no longer held is dropped undecided; a failed decision is logged and
// refused. Never throws.
void process_auth_request(const events::AuthRequest& request, const AuthDecider& decide,
                          const EngineApi& api);

// Sends the RUVOAuth verdict of `request` (table above). A failure is logged. Never throws.
void send_auth_verdict(const events::AuthRequest& request, bool accepted, const EngineApi& api);

// ---- thread bodies ---------------------------------------------------------------------

// For ever: the next record of `queue` to process_hook_record.
[[noreturn]] void data_consumer(events::HookQueue& queue);
// Runs the custom authentication file once, then for ever: the next request of `queue` to
// process_auth_request with the extension's custom_authenticate.
[[noreturn]] void remoteauth(events::AuthQueue& queue,
                             std::string custom_authentication_handle_path, const EngineApi* api);

}  // namespace broker

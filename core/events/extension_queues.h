#pragma once
// The two queues between the engine callbacks and the extension threads: message records for
// custom_store's hooks, and connects held for a custom-authentication verdict. Written by the
// callbacks, each drained by its own thread (broker/extension_threads.h).

#include <cstdint>
#include <string>
#include <variant>

#include "base/fifo_queue.h"
#include "events/hook_records.h"

namespace events {

// A received message ("recv") or a delivery ("sent"); `datetime` is filled by the thread.
using HookRecord = std::variant<events::ReceivedRecord, events::SentRecord>;
using HookQueue = base::FifoQueue<HookRecord>;

// A connect held by the engine for a custom-authentication verdict.
struct AuthRequest {
    enum class Tag { withwill, v5, withoutwill };
    Tag tag = Tag::withoutwill;
    std::string username;
    std::string password;
    std::string clientid;
    // withwill only.
    std::string willtopic_name;
    std::string willmessage;
    int willtopic_qos = 0;
    int willretain = 0;
    int cleansession = 0;
    double time_stamp = 0;
    std::string ipaddr;
    int Type = 0;
    std::int64_t clientfd = 0;
    int keep_alive = 0;
    std::int64_t fd_iset = 0;
};
using AuthQueue = base::FifoQueue<AuthRequest>;

// The tag of a connect: a will makes it `withwill` (any protocol version); otherwise `v5` for
// Type 5 and `withoutwill` for every other Type.
inline AuthRequest::Tag auth_request_tag(bool with_will, int Type) {
    if (with_will) return AuthRequest::Tag::withwill;
    return Type == 5 ? AuthRequest::Tag::v5 : AuthRequest::Tag::withoutwill;
}

// The process-wide hook queue and authentication queue.
HookQueue& hook_queue();
AuthQueue& auth_queue();

}  // namespace events

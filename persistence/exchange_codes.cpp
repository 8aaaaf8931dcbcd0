#include "persistence/exchange_codes.h"

#include <array>

namespace persistence {

std::optional<Codes> received_insert_codes(std::int64_t qos) {
    switch (qos) {
        case 0:
            return Codes{5, 2, 0};
        case 1:
            return Codes{1, 1, 1};
        case 2:
            return Codes{2, 1, 1};
        default:
            return std::nullopt;
    }
}

std::optional<Codes> sent_insert_codes(std::int64_t qos, std::int64_t delivery_status) {
    const bool sent = delivery_status != 0;
    switch (qos) {
        case 0:
            return sent ? Codes{5, 2, 1} : Codes{5, 0, 1};
        case 1:
            return sent ? Codes{5, 1, 0} : Codes{1, 0, 1};
        case 2:
            return sent ? Codes{5, 1, 0} : Codes{2, 0, 1};
        default:
            return std::nullopt;
    }
}

namespace {

struct AckRule {
    std::int64_t type;
    std::int64_t direction;
    bool success;
    AckTarget target;
};

using R = AckTarget::Rows;
// Looked up in order: received rows first, then sent rows, then the subscribe log.
constexpr std::array<AckRule, 16> ack_rules{{
    {PUBACK, 1, true, {R::received, {1, 2, 1}}},
    {PUBACK, 1, false, {R::received, {1, 0, 1}}},
    {PUBREC, 1, true, {R::received, {3, 1, 0}}},
    {PUBREC, 1, false, {R::received, {2, 0, 1}}},
    {PUBREL, 0, true, {R::received, {4, 1, 1}}},
    {PUBCOMP, 1, true, {R::received, {4, 2, 1}}},
    {PUBCOMP, 1, false, {R::received, {4, 0, 1}}},
    {PUBACK, 0, true, {R::sent, {1, 2, 0}}},
    {PUBREC, 0, true, {R::sent, {3, 1, 1}}},
    {PUBREL, 1, true, {R::sent, {4, 1, 0}}},
    {PUBREL, 1, false, {R::sent, {3, 0, 1}}},
    {PUBCOMP, 0, true, {R::sent, {4, 2, 0}}},
    {SUBACK, 1, true, {R::sub_unsub, {2, 0, 0}}},
    {SUBACK, 1, false, {R::sub_unsub, {0, 0, 0}}},
    {UNSUBACK, 1, true, {R::sub_unsub, {2, 0, 0}}},
    {UNSUBACK, 1, false, {R::sub_unsub, {0, 0, 0}}},
}};

}  // namespace

std::optional<AckTarget> map_ack(std::int64_t packet_type, std::int64_t direction,
                                 std::int64_t success) {
    for (const auto& rule : ack_rules) {
        if (rule.type == packet_type && rule.direction == direction &&
            rule.success == (success == 1))
            return rule.target;
    }
    return std::nullopt;
}

}  // namespace persistence

/*
 * Holds the inter-broker account's user name, salted digest and client-id prefix, and classifies
 * one connect against them.
 */
#include "engine/auth/inter_broker.h"

#include "engine/auth/password.h"

namespace lumora::engine::auth {

InterBrokerAccount::InterBrokerAccount(std::string_view username, std::string_view password_digest,
                                       std::string_view clientid_prefix)
    : username_(username), digest_(password_digest), prefix_(clientid_prefix) {}

AccountCheck InterBrokerAccount::check(bool has_username, std::string_view username,
                                       std::string_view password, std::string_view client_id,
                                       bool clientid_assigned) const {
    if (!enabled()) return AccountCheck::not_concerned;
    const bool account = is_account(has_username, username);
    // An id counts as a link's only when the client chose it and it starts with a non-empty
    // prefix. An id shorter than the prefix is compared whole and fails.
    const bool link_id =
        !clientid_assigned && !prefix_.empty() && client_id.substr(0, prefix_.size()) == prefix_;
    if (!account) return link_id ? AccountCheck::client_id_not_valid : AccountCheck::not_concerned;
    // An empty digest never verifies: the account then admits nobody.
    if (!is_salted_form(digest_) || !verify_password(digest_, password, true))
        return AccountCheck::bad_user_or_password;
    return link_id ? AccountCheck::accepted : AccountCheck::client_id_not_valid;
}

}  // namespace lumora::engine::auth

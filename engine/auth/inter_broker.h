#pragma once
// The inter-broker account: the one user name and password the management server's peer links
// log in with, and the client-id prefix of those links. The two go together: the account is
// good only with a link's client id, and a link's client id only with the account. Every
// authentication mode asks this check first (contract.cpp).
//
// Only a salted digest of the password is kept. Immutable after construction: safe from any
// thread.
#include <string>
#include <string_view>

namespace lumora::engine::auth {

enum class AccountCheck {
    not_concerned,         // neither the account's user name nor a link's client id
    accepted,              // the account, its password and a link's client id
    bad_user_or_password,  // the account's user name with another password
    client_id_not_valid,   // the account with another client id, or a link's id without it
};

class InterBrokerAccount {
public:
    InterBrokerAccount() = default;  // off
    // An empty user name turns the account off. `password_digest`: the salted form of the
    // password (make_salted_form); an empty one admits nobody.
    InterBrokerAccount(std::string_view username, std::string_view password_digest,
                       std::string_view clientid_prefix);

    bool enabled() const { return !username_.empty(); }
    // True for a connection logged in with the account (which check() let in only with its
    // password).
    bool is_account(bool has_username, std::string_view username) const {
        return enabled() && has_username && username == username_;
    }

    // `has_username` false: the client sent no user name. `clientid_assigned`: the engine made
    // the id (never a link's).
    AccountCheck check(bool has_username, std::string_view username, std::string_view password,
                       std::string_view client_id, bool clientid_assigned) const;

private:
    std::string username_;
    std::string digest_;
    std::string prefix_;
};

}  // namespace lumora::engine::auth

/*
 * Checks the inter-broker account, built from a user name, a salted digest and a client-id prefix,
 * which decides whether a connect belongs to a broker link. check returns not_concerned when
 * neither the user name nor the client id points at the account. It returns accepted when the
 * account, its password and an id carrying the prefix come together, and otherwise it refuses for
 * the password or for the client id.
 */
#include "engine/auth/inter_broker.h"
#include "engine/auth/password.h"

#include <gtest/gtest.h>

#include <string>

using lumora::engine::auth::AccountCheck;
using lumora::engine::auth::InterBrokerAccount;
using lumora::engine::auth::make_salted_form;

TEST(InterBrokerAccount, TheAccountAndTheLinkIdsGoTogether) {
    const std::string digest = make_salted_form("secret");
    const InterBrokerAccount a("ibc", digest, "vavodedo");
    struct Case {
        bool has_user;
        const char *user, *password, *id;
        bool assigned;
        AccountCheck result;
    } cases[] = {
        {true, "ibc", "secret", "vavodedo4_a_b", false, AccountCheck::accepted},
        {true, "ibc", "secret", "vavodedo", false, AccountCheck::accepted},
        {true, "ibc", "Secret", "vavodedo4_a_b", false, AccountCheck::bad_user_or_password},
        {true, "ibc", "", "vavodedo4_a_b", false, AccountCheck::bad_user_or_password},
        // The stored digest itself is no password.
        {true, "ibc", digest.c_str(), "vavodedo5_a_b", false, AccountCheck::bad_user_or_password},
        {true, "ibc", "secret", "device-1", false, AccountCheck::client_id_not_valid},
        {true, "ibc", "secret", "vavodedo4_a_b", true, AccountCheck::client_id_not_valid},
        {false, "", "", "vavodedo4_a_b", false, AccountCheck::client_id_not_valid},
        {true, "dev", "secret", "vavodedo5_a_b", false, AccountCheck::client_id_not_valid},
        {true, "dev", "pw", "Vavodedo4_a_b", false, AccountCheck::not_concerned},
        {true, "IBC", "pw", "device-2", false, AccountCheck::not_concerned},
        {false, "", "", "device-3", false, AccountCheck::not_concerned},
        // An id the engine made is never a link's, whatever its prefix.
        {false, "", "", "vavodedo-1234", true, AccountCheck::not_concerned},
    };
    // The prefix and the user name compare case-sensitively: "Vavodedo4_a_b" and "IBC" leave the
    // account not concerned. An id the engine assigned counts as no link id, so even the account's
    // own user fails on it.
    for (const auto& c : cases)
        EXPECT_EQ(a.check(c.has_user, c.user, c.password, c.id, c.assigned), c.result)
            << c.user << "/" << c.password << "/" << c.id;
}

TEST(InterBrokerAccount, OffOrWithoutAUsableDigestAdmitsNoLink) {
    const InterBrokerAccount off;
    EXPECT_FALSE(off.enabled());
    EXPECT_EQ(off.check(true, "ibc", "secret", "vavodedo4_a_b", false),
              AccountCheck::not_concerned);
    EXPECT_EQ(off.check(false, "", "", "vavodedo4_a_b", false), AccountCheck::not_concerned);
    // An empty password leaves no digest: the account then admits nobody, not even with an
    // empty password.
    for (const char* digest : {"", "secret"}) {
        // "secret" is clear text and not the salted form, so, like the empty digest, it leaves no
        // usable digest, and even the matching password is refused.
        const InterBrokerAccount a("ibc", digest, "vavodedo");
        EXPECT_EQ(a.check(true, "ibc", "", "vavodedo4_a_b", false),
                  AccountCheck::bad_user_or_password);
        EXPECT_EQ(a.check(true, "ibc", "secret", "vavodedo4_a_b", false),
                  AccountCheck::bad_user_or_password);
    }
}

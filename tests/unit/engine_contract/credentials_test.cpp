/*
 * Exercises the credential table, whose entries pair a user name and a stored password with a
 * client-id pattern. A right password with an id that fits none of the user's patterns yields
 * client_id_not_allowed, and the failures shown otherwise yield bad_user_or_password. add ignores
 * an exact duplicate, remove drops all of a user's entries at once, and both may run while other
 * threads check.
 */
#include "engine/auth/credentials.h"
#include "engine/auth/password.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using lumora::engine::auth::CredentialCheck;
using lumora::engine::auth::CredentialTable;

TEST(CredentialTable, ChecksUserPasswordAndClientPatterns) {
    CredentialTable t;
    t.add("alice", "pw1", "sensor-*");
    t.add("alice", "pw1", "gateway.");
    // Bob's entry is stored in salted form, so it verifies only when check is told that passwords
    // are hashed, as the two bob/bobpw rows show.
    t.add("bob", lumora::engine::auth::make_salted_form("bobpw"), "*");
    struct Case {
        const char *user, *password, *id;
        bool hashed;
        CredentialCheck result;
    } cases[] = {
        {"alice", "pw1", "sensor-1", false, CredentialCheck::accepted},
        {"alice", "pw1", "gateway7", false, CredentialCheck::accepted},
        {"alice", "pw1", "gateway77", false, CredentialCheck::client_id_not_allowed},
        {"alice", "pw2", "sensor-1", false, CredentialCheck::bad_user_or_password},
        {"Alice", "pw1", "sensor-1", false, CredentialCheck::bad_user_or_password},
        {"carol", "pw1", "sensor-1", false, CredentialCheck::bad_user_or_password},
        {"bob", "bobpw", "any-id", true, CredentialCheck::accepted},
        {"bob", "bobpw", "any-id", false,
         CredentialCheck::bad_user_or_password},  // stored form is then clear text
        {"bob", "bobpx", "any-id", true, CredentialCheck::bad_user_or_password},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.check(c.user, c.password, c.id, c.hashed), c.result)
            << c.user << "/" << c.password << "/" << c.id;
}

TEST(CredentialTable, AddIsIdempotentAndRemoveDropsEveryEntryOfTheUser) {
    CredentialTable t;
    t.add("alice", "pw", "a*");
    t.add("alice", "pw", "a*");
    t.add("alice", "pw", "b*");
    t.add("bob", "pw", "*");
    // The repeated "a*" entry was not stored twice, which leaves a* and b*.
    EXPECT_EQ(t.entry_count("alice"), 2u);
    t.remove("alice");
    EXPECT_EQ(t.entry_count("alice"), 0u);
    EXPECT_EQ(t.check("alice", "pw", "a1", false), CredentialCheck::bad_user_or_password);
    EXPECT_EQ(t.check("bob", "pw", "a1", false), CredentialCheck::accepted);
    t.remove("nobody");  // no effect, no failure
    EXPECT_EQ(t.entry_count("bob"), 1u);
}

TEST(CredentialTable, ConcurrentChangesAndChecks) {
    CredentialTable t;
    t.add("stable", "pw", "*");
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&t, w] {
            for (int i = 0; i < 500; ++i) {
                std::string user = fmt::format("u{}", w);
                t.add(user, "pw", fmt::format("c{}", i % 7));
                if (i % 50 == 0) t.remove(user);
            }
        });
    bool stable_ok = true;
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i)
            stable_ok =
                stable_ok && t.check("stable", "pw", "x", false) == CredentialCheck::accepted;
    });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(stable_ok);
    // Each worker only ever adds the patterns c0 to c6 (i % 7), so no user can hold more than 7
    // entries, whatever the interleaving.
    for (int w = 0; w < 4; ++w) EXPECT_LE(t.entry_count(fmt::format("u{}", w)), 7u);
}

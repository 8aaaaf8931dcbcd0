/*
 * Checks the stored password text. make turns a password into 32 lower-case hex salt characters, a
 * colon and 64 lower-case hex digest characters. check accepts the right password against that
 * text and refuses a changed one. Text not in that form is compared with the typed password as
 * plain text. make_for_mqtt gives the stored form only when its switch is on.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "datastore/stored_password.h"

namespace {

// The empty password and the lone colon show that the fixed salt:digest shape holds whatever the
// password contains.
TEST(StoredPassword, FormIsSaltColonDigest) {
    const std::regex form("[0-9a-f]{32}:[0-9a-f]{64}");
    std::set<std::string> seen;
    for (const char* pw : {"", "secret", "p\u00e4ssw\u00f6rd with spaces", ":"}) {
        const std::string stored = datastore::stored_password::make(pw);
        // 32 salt characters, one colon and 64 digest characters make 97.
        EXPECT_EQ(stored.size(), 97u);
        EXPECT_TRUE(std::regex_match(stored, form)) << stored;
        EXPECT_TRUE(datastore::stored_password::is_stored_form(stored));
        EXPECT_TRUE(datastore::stored_password::check(pw, stored)) << pw;
        // Appending one character changes the digest input, so check must refuse it.
        EXPECT_FALSE(datastore::stored_password::check(std::string(pw) + "x", stored)) << pw;
        // Only the salt part is kept, so four distinct entries after four makes means no salt was
        // repeated.
        seen.insert(stored.substr(0, 32));
    }
    EXPECT_EQ(seen.size(), 4u) << "every password gets a salt of its own";
    // Two makes of the same password differ because each one draws a new salt.
    EXPECT_NE(datastore::stored_password::make("same"), datastore::stored_password::make("same"));
}

// Fixed salts pin the digest input order: the salt bytes come first, then the password's UTF-8
// bytes.
TEST(StoredPassword, DigestCoversSaltBytesThenUtf8Password) {
    // SHA-256 of 16 zero bytes followed by the UTF-8 bytes of "pässword".
    const std::string stored = std::string(32, '0') + ":" +
                               "531ad3417c776e7892490b3f363c5b87cccc7d42634609671ff739e59952c3c0";
    EXPECT_TRUE(datastore::stored_password::check("p\u00e4ssword", stored));
    EXPECT_FALSE(datastore::stored_password::check("passsword", stored));
    // SHA-256 of the bytes 00..0f and an empty password.
    EXPECT_TRUE(datastore::stored_password::check(
        "",
        "000102030405060708090a0b0c0d0e0f:"
        "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991"));
}

// Text that is_stored_form rejects is compared exactly, case and trailing spaces included.
TEST(StoredPassword, TextNotInTheFormMustBeEqual) {
    struct Case {
        std::string typed, stored;
        bool ok;
    };
    const Case cases[] = {
        {"admin", "admin", true},
        {"admin", "Admin", false},
        {"", "", true},
        {"admin", "admin ", false},
        // Upper-case hex is not the form: compared as clear text.
        {"x", std::string(32, 'A') + ":" + std::string(64, 'B'), false},
        {std::string(32, 'A') + ":" + std::string(64, 'B'),
         std::string(32, 'A') + ":" + std::string(64, 'B'), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(datastore::stored_password::check(c.typed, c.stored), c.ok) << c.typed;
    // A semicolon in place of the colon, or a digest one character short, breaks the form.
    EXPECT_FALSE(datastore::stored_password::is_stored_form(std::string(32, '0') + ";" +
                                                            std::string(64, '0')));
    EXPECT_FALSE(datastore::stored_password::is_stored_form(std::string(32, '0') + ":" +
                                                            std::string(63, '0')));
}

// With the switch off the password is kept as typed; with it on, the result is in stored form and
// still checks.
TEST(StoredPassword, MqttFormFollowsTheSwitch) {
    EXPECT_EQ(datastore::stored_password::make_for_mqtt("plain", false), "plain");
    EXPECT_TRUE(datastore::stored_password::check(
        "plain", datastore::stored_password::make_for_mqtt("plain", true)));
    EXPECT_TRUE(datastore::stored_password::is_stored_form(
        datastore::stored_password::make_for_mqtt("plain", true)));
}

}  // namespace

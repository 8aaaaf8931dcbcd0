#include "engine/auth/password.h"

#include <gtest/gtest.h>

#include <string>

using lumora::engine::auth::is_salted_form;
using lumora::engine::auth::make_salted_form;
using lumora::engine::auth::verify_password;

namespace {

// Digests computed independently (Python hashlib) with the salt bytes 00 01 .. 0f.
const std::string salted_secret =
    "000102030405060708090a0b0c0d0e0f:"
    "67557c0d86179c45199f096d85b7aeb2b8b34bf423c403ba517f72bcc5913c4c";
const std::string salted_umlaut =
    "000102030405060708090a0b0c0d0e0f:"
    "2632aea5b479e60d08967ba555b755aa8d9a7d5eac0e0851cfdeb238f7d82a29";
const std::string salted_empty =
    "000102030405060708090a0b0c0d0e0f:"
    "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991";

std::string with_char(std::string s, std::size_t pos, char c) {
    s[pos] = c;
    return s;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(StoredPassword, SaltedFormIsRecognisedExactly) {
    struct Case {
        std::string text;
        bool salted;
    } cases[] = {
        {salted_secret, true},
        {upper(salted_secret), false},         // uppercase hex is not the stored form
        {salted_secret.substr(0, 96), false},  // one digit short
        {salted_secret + "0", false},          // one digit too many
        {with_char(salted_secret, 32, ';'), false},
        {with_char(salted_secret, 5, 'g'), false},
        {with_char(salted_secret, 90, 'x'), false},
        {"secret", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_salted_form(c.text), c.salted) << c.text;
}

TEST(StoredPassword, VerifiesByModeAndForm) {
    struct Case {
        std::string stored, given;
        bool hashed, ok;
    } cases[] = {
        {salted_secret, "secret", true, true},
        {salted_secret, "Secret", true, false},
        {salted_secret, "secret ", true, false},
        {salted_secret, "", true, false},
        {salted_umlaut, "p\xc3\xa4ssw\xc3\xb6rd", true, true},  // UTF-8 bytes are hashed
        // An empty password never matches, whatever form it is stored in.
        {salted_empty, "", true, false},
        {"", "", true, false},
        // With hashing on, a stored text not in the salted form is compared as it stands.
        {"plainpw", "plainpw", true, true},
        {"plainpw", "plainpW", true, false},
        {upper(salted_secret), "secret", true, false},
        {upper(salted_secret), upper(salted_secret), true, true},
        // With hashing off every stored text is a clear password.
        {"plainpw", "plainpw", false, true},
        {"plainpw", "plain", false, false},
        {salted_secret, "secret", false, false},
        {salted_secret, salted_secret, false, true},
        {"", "", false, false},
        {"", "x", false, false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false, false},  // bytes, not C strings
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify_password(c.stored, c.given, c.hashed), c.ok)
            << c.stored << " / " << c.given << " / " << c.hashed;
}

TEST(StoredPassword, MadeFormVerifiesWithFreshSalt) {
    std::string a = make_salted_form("hunter2");
    std::string b = make_salted_form("hunter2");
    ASSERT_EQ(a.size(), 97u);
    EXPECT_TRUE(is_salted_form(a));
    EXPECT_NE(a.substr(0, 32), b.substr(0, 32));
    EXPECT_TRUE(verify_password(a, "hunter2", true));
    EXPECT_TRUE(verify_password(b, "hunter2", true));
    EXPECT_FALSE(verify_password(a, "hunter3", true));
}

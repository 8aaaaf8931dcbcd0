// The REST login's body reader: the three fields at the top level of a JSON object, each with
// its last value; a value that is not a text is marked so; anything else is refused.
#include "console/login_body.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using console::LoginFields;
using console::read_login_fields;

TEST(LoginBody, TakesTheTopLevelFieldsWithTheirLastValue) {
    const LoginFields f = read_login_fields(
        R"({"pad":[1,{"username":"inner"}],"username":"a","password":"x","username":"b",)"
        R"("use_old_token":true,"other":{"password":"inner"}})");
    EXPECT_TRUE(f.username.given && f.username.text);
    EXPECT_EQ(f.username.value, "b");
    EXPECT_EQ(f.password.value, "x");
    EXPECT_TRUE(f.use_old_token.given);
    EXPECT_FALSE(f.use_old_token.text);
    const LoginFields none = read_login_fields("{}");
    EXPECT_FALSE(none.username.given || none.password.given || none.use_old_token.given);
    // A later text replaces an earlier value that was none, and the other way round.
    const LoginFields mixed = read_login_fields(R"({"username":1,"username":"u","password":"p",)"
                                                R"("password":[]})");
    EXPECT_TRUE(mixed.username.text);
    EXPECT_FALSE(mixed.password.text);
}

TEST(LoginBody, RefusesWhatIsNoObjectTooDeepOrTooLarge) {
    const std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
    const std::string large =
        R"({"pad":")" + std::string(console::kLoginBodyLimit, 'x') + R"(","username":"a"})";
    for (const std::string& body : {std::string(R"(["username","a"])"), std::string("\"a\""),
                                    std::string("{\"username\":\"a\""), std::string("{} {}"),
                                    std::string("not json"), deep, large}) {
        EXPECT_THROW(read_login_fields(body), std::runtime_error) << body.substr(0, 40);
    }
    const std::string at_bound = "{\"a\":" + std::string(255, '[') + std::string(255, ']') + "}";
    EXPECT_NO_THROW(read_login_fields(at_bound));
}

}  // namespace

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/feed_messages.h"

namespace {

using namespace std::string_literals;

// The publish messages are written without the JSON library's serialiser for the payload:
// every payload text comes out as the library would write the whole message.
TEST(FeedMessages, PublishMessageAsTheJsonLibraryWritesIt) {
    std::string controls;
    for (int b = 0; b < 0x20; ++b) controls += static_cast<char>(b);
    for (const std::string& bytes :
         {"hello"s, ""s, controls, "q\"uo\\te/\x7f"s, "caf\xc3\xa9 \xf0\x9f\x98\x80"s, "\xff\x00"s,
          "b'abc'"s, std::string(70000, 'y') + "\n"}) {
        const base::Payload payload = base::Payload::of_bytes(bytes);
        nlohmann::ordered_json m;
        m["work"] = "send";
        m["name"] = "u\"";
        m["id"] = "c\n";
        m["topic"] = "t/\xc3\xa9";
        m["msg"] = payload.text();
        m["qos"] = 1;
        m["retain"] = 0;
        m["packet"] = 7;
        m["status"] = 1;
        m["time"] = 1702745599.125;
        m["properties"] = "{\"a\":1}";
        EXPECT_EQ(bridge::publish_message("send", "u\"", "c\n", "t/\xc3\xa9", payload, 1, 0, 7, 1,
                                          1702745599.125, "{\"a\":1}"),
                  m.dump())
            << bytes.size();
    }
    // A member that is not UTF-8 fails the message as the library fails it.
    EXPECT_THROW(
        bridge::publish_message("send", "u", "c", "t", base::Payload("m"), 0, 0, 0, 1, 1.0, "\xff"),
        nlohmann::json::exception);
}

}  // namespace

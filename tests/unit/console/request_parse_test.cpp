/*
 * Checks the console's request-text helpers one by one on literal inputs: query and form decoding
 * into an ordered argument list, multipart bodies and header parameters, cookies, confinement of
 * static file paths, and the route table. No server, clock or handler set is involved; each
 * function's result is compared with a fixed expectation.
 */
#include <gtest/gtest.h>

#include "console/handler.h"
#include "console/request_parse.h"
#include "console/routes.h"

namespace {

using namespace console;

TEST(RequestParse, UrlencodedInOrderFormDecoded) {
    ArgList out;
    // "b=" and "c" both give an empty value, the empty item between "&&" is dropped, '+' and %20
    // both become a space, the bad escape "%zz" stays as text, and "=v" keeps an empty name. The
    // repeated "a" appears twice, in order.
    parse_urlencoded("a=1&b=&c&&d=x+y%20z&a=%2F%zz&=v", out);
    const ArgList want{{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x y z"}, {"a", "/%zz"}, {"", "v"}};
    EXPECT_EQ(out, want);
    // With the flag false, an incomplete escape at the end stays as written and '+' is not turned
    // into a space.
    EXPECT_EQ(percent_decode("%41%4", false), "A%4");
    EXPECT_EQ(percent_decode("a+b", false), "a+b");
    // A space is encoded as %20 rather than '+', and '~' is left unencoded.
    EXPECT_EQ(percent_encode("https://h/x?a=1&b=2 ~"), "https%3A%2F%2Fh%2Fx%3Fa%3D1%26b%3D2%20~");
}

TEST(RequestParse, LastValueWinsBlanksStripped) {
    Request r;
    // arg() takes the last value and strips blanks, including the tab from %09, while raw_arg
    // keeps the spaces that '+' decoded to.
    parse_urlencoded("name=first&name=%20%09last%20&keep=+x+", r.args);
    EXPECT_EQ(r.arg("name"), "last");
    EXPECT_EQ(r.raw_arg("keep"), " x ");
    EXPECT_EQ(r.arg("keep"), "x");
    EXPECT_FALSE(r.arg("missing"));
}

TEST(RequestParse, Multipart) {
    // The preamble before the first boundary is skipped and a value keeps its inner CRLF. A ';'
    // inside a quoted filename does not cut the name. "--b1x" is content, because the boundary
    // must end its line. The part with no Content-Disposition name is dropped.
    const std::string body =
        "preamble\r\n--b1\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nad\r\nmin\r\n"
        "--b1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a;b.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n--b1x\r\n--b1\r\nContent-Type: "
        "text/plain\r\n\r\nnameless\r\n"
        "--b1--\r\n";
    ArgList out;
    EXPECT_TRUE(parse_multipart(body, "b1", out));
    const ArgList want{{"user", "ad\r\nmin"}, {"file", "--b1x"}};
    EXPECT_EQ(out, want);
    ArgList broken;
    // Without a closing delimiter the parse fails, and no partial argument is left in `broken`.
    EXPECT_FALSE(parse_multipart("--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx",
                                 "b1", broken));
    EXPECT_TRUE(broken.empty());
    // A quoted parameter value may contain ';', parameter names match in any case, and a missing
    // parameter gives no value.
    EXPECT_EQ(header_parameter("multipart/form-data; charset=x; boundary=\"q;z\"", "boundary"),
              "q;z");
    EXPECT_EQ(header_parameter("multipart/form-data;BOUNDARY=abc", "boundary"), "abc");
    EXPECT_FALSE(header_parameter("multipart/form-data", "boundary"));
}

TEST(RequestParse, Cookies) {
    // The first "lumora" cookie wins and its quotes are removed, with cookie_quoted reporting
    // them. Names match whole, so "xlumora" and "lumorax" are not taken.
    const std::string h = "a=1; lumora=\"v|s=\"; lumora=second; b";
    EXPECT_EQ(cookie_value(h, "lumora"), "v|s=");
    EXPECT_TRUE(cookie_quoted(h, "lumora"));
    EXPECT_EQ(cookie_value("lumora=plain", "lumora"), "plain");
    EXPECT_FALSE(cookie_quoted("lumora=plain", "lumora"));
    EXPECT_FALSE(cookie_value("xlumora=1; lumorax=2", "lumora"));
}

TEST(RequestParse, StaticPathsStayInside) {
    // "." and empty segments are dropped, any ".." segment, backslash path, empty path, bare "/"
    // or embedded NUL is refused, while "..." is an ordinary name.
    struct Case {
        const char* path;
        std::optional<std::string> want;
    } cases[] = {
        {"css/a.css", "css/a.css"}, {"./css//a.css", "css/a.css"},
        {"css/../a", std::nullopt}, {"..", std::nullopt},
        {"a\\..\\b", std::nullopt}, {"", std::nullopt},
        {"/", std::nullopt},        {"...", "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(static_relative_path(c.path), c.want) << c.path;
    EXPECT_FALSE(static_relative_path(std::string("a\0b", 3)));
    // The extension is matched in any case.
    EXPECT_EQ(content_type_for("X.CSS"), "text/css; charset=UTF-8");
}

TEST(Routes, ExactMatchFirstWinsCustomNeverShadows) {
    // Custom paths are added after the built-in routes, once each. A custom path equal to a
    // built-in one ("/getUser") does not replace it, and the first entry stays RenderPage.
    const auto table = route_table({"/custom/x", "/getUser", "/custom/x"});
    EXPECT_EQ(table.front().handler, "RenderPage");
    EXPECT_EQ(match_route(table, "/getUser")->route->handler, "GetUser");
    EXPECT_EQ(match_route(table, "/custom/x")->route->handler, "CustomUI");
    EXPECT_FALSE(match_route(table, "/getUser/"));
    EXPECT_FALSE(match_route(table, "/zizoz/api/v1/device/list"));
    // The dashboard route captures the last segment as id; an empty id or one with '-' does not
    // match.
    auto zoom = match_route(table, "/dashboard/w_12");
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->route->handler, "zoomwidget");
    EXPECT_EQ(zoom->id, "w_12");
    EXPECT_FALSE(match_route(table, "/dashboard/"));
    EXPECT_FALSE(match_route(table, "/dashboard/a-b"));
    EXPECT_TRUE(match_route(table, "/lumora/api/v1/login")->route->open);
    // The REST prefix must be followed by '/', so "/lumora/apix" is not a REST path.
    EXPECT_TRUE(is_rest_path("/lumora/api/anything"));
    EXPECT_FALSE(is_rest_path("/lumora/apix"));
}

}  // namespace

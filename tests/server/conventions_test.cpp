/*
 * Covers the server's small helpers without any network traffic. The helpers are JSON output
 * conventions, HTTP dates built from stored times, paging, request body parsing, log-date
 * validation, static file resolution, login tokens, and the Engine.IO/Socket.IO packet codec. Each
 * test is either a table of cases or a list of direct checks. Only the static-file test touches
 * the disk, through a temporary directory.
 */
#include <gtest/gtest.h>

#include "server/api/logs.hpp"
#include "server/auth.hpp"
#include "server/engineio_codec.hpp"
#include "server/http_util.hpp"
#include "server/json_conventions.hpp"
#include "support/services.hpp"

namespace kelvan::server {
namespace {

TEST(JsonConventions, MembersSortedAndNonAsciiEscaped) {
    nlohmann::json value = {{"zeta", 1}, {"alpha", "Агент перезагружен"}, {"mid", {{"b", 2}, {"a", 1}}}};
    EXPECT_EQ(dump_json(value),
              R"({"alpha":"\u0410\u0433\u0435\u043d\u0442 \u043f\u0435\u0440\u0435\u0437\u0430\u0433\u0440\u0443\u0436\u0435\u043d","mid":{"a":1,"b":2},"zeta":1})");
    auto r = error_response(404, "нет");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"error":"\u043d\u0435\u0442"})");
    EXPECT_EQ(dump_json(std::string("\xff")), "\"\\ufffd\"");  // bad UTF-8 does not throw
}

// Accepts a date with a time, an optional fractional second and either a space or `T` as
// separator. The same clock time comes out with a GMT suffix. Refused inputs: February 29 in a
// non-leap year, a date without a time, hour 25, non-date text, and a trailing dot with no digits.
// `http_date_or_null` maps `nullptr` to JSON null.
TEST(JsonConventions, HttpDatesFromStoredLocalTimes) {
    EXPECT_EQ(http_date("2024-12-10 10:00:00"), "Tue, 10 Dec 2024 10:00:00 GMT");
    EXPECT_EQ(http_date("2024-02-29 23:59:59.123456"), "Thu, 29 Feb 2024 23:59:59 GMT");
    EXPECT_EQ(http_date("2025-01-05T07:08:09"), "Sun, 05 Jan 2025 07:08:09 GMT");
    for (const char* bad : {"2023-02-29 10:00:00", "2024-12-10", "2024-12-10 25:00:00", "garbage", "2024-12-10 10:00:00."})
        EXPECT_FALSE(http_date(bad).has_value()) << bad;
    EXPECT_TRUE(http_date_or_null(nullptr).is_null());
}

// With an empty query all five items come back. `page=2`, `per_page=2` starts at offset (2−1)·2 =
// 2 and gives `[2,3]`, and `page=4` runs past the end and gives `[]`. A non-numeric page falls
// back to the first page, but a non-numeric `per_page` or `page=0` gives an empty page. `total`
// always counts all five items.
TEST(JsonConventions, PagingTable) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 5; ++i) items.push_back(i);
    struct Case {
        std::map<std::string, std::string> query;
        nlohmann::json data;
    };
    const Case cases[] = {
        {{}, {0, 1, 2, 3, 4}},
        {{{"page", "2"}, {"per_page", "2"}}, {2, 3}},
        {{{"page", "3"}, {"per_page", "2"}}, {4}},
        {{{"page", "4"}, {"per_page", "2"}}, nlohmann::json::array()},
        {{{"page", "abc"}, {"per_page", "2"}}, {0, 1}},
        {{{"page", "2"}, {"per_page", "x"}}, nlohmann::json::array()},
        {{{"page", "0"}, {"per_page", "2"}}, nlohmann::json::array()},
        {{{"per_page", "3"}}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        Request r;
        r.query = c.query;
        auto page = paginate(items, r);
        EXPECT_EQ(page["data"], c.data) << nlohmann::json(c.query).dump();
        EXPECT_EQ(page["total"], 5);
    }
}

// The body is parsed only when the content type is `application/json`, parameters such as
// `charset` allowed. Broken JSON or another content type throws `BodyError`. `is_empty_body`
// treats `null`, `false`, `{}` and `[]` alike as empty.
TEST(JsonConventions, BodyParsingAndEmptyBodies) {
    Request r;
    r.headers["content-type"] = "application/json; charset=utf-8";
    r.body = R"({"a":1})";
    EXPECT_EQ(parse_json_body(r)["a"], 1);
    r.body = "{broken";
    EXPECT_THROW(parse_json_body(r), BodyError);
    r.headers["content-type"] = "text/plain";
    r.body = R"({"a":1})";
    EXPECT_THROW(parse_json_body(r), BodyError);
    for (auto v : {nlohmann::json(nullptr), nlohmann::json(false), nlohmann::json::object(), nlohmann::json::array()})
        EXPECT_TRUE(is_empty_body(v));
    EXPECT_FALSE(is_empty_body(nlohmann::json{{"a", 1}}));
}

// The year is zero-padded to four digits (`"24"` → `"0024"`) and month and day to two. Refused
// inputs: impossible dates, year 0 or above 9999, out-of-range month or day, any non-digit
// character (path parts, a minus sign, a space), and a number too large for an integer.
TEST(LogDate, StrictCalendarDates) {
    EXPECT_EQ(api::log_date_text("2024", "3", "5"), "2024-03-05");
    EXPECT_EQ(api::log_date_text("24", "03", "05"), "0024-03-05");
    EXPECT_EQ(api::log_date_text("2024", "2", "29"), "2024-02-29");
    for (auto [y, m, d] : std::vector<std::array<const char*, 3>>{{"2024", "2", "30"}, {"2023", "2", "29"}, {"0", "1", "1"},
                                                                  {"10000", "1", "1"}, {"2024", "13", "1"}, {"2024", "1", "0"},
                                                                  {"2024", "1", "1/../x"}, {"2024", "-1", "1"}, {"2024", " 1", "1"},
                                                                  {"99999999999999999999", "1", "1"}})
        EXPECT_FALSE(api::log_date_text(y, m, d).has_value()) << y << "-" << m << "-" << d;
}

// The root `build` holds `index.html` and `assets/a.js`. Beside it sit a secret file, a symlink
// inside the root pointing at that file, and `build-old`, whose name starts with the root's name.
// Only a regular file that really lies inside the root may resolve. Escapes through `..`, the
// symlink, directories, the root itself, the prefix-sharing sibling, `.` segments and missing
// files all give nothing. The remaining checks show: extension lookup ignores case;
// percent-decoding turns `%2e` into dots and refuses malformed escapes; queries decode `%20` and
// `+` as spaces and give a bare key an empty value.
TEST(StaticFiles, ResolutionNeverLeavesTheFolder) {
    test::TempDir dir;
    auto root = dir.path() / "build";
    std::filesystem::create_directories(root / "assets");
    test::write_file(root / "index.html", "i");
    test::write_file(root / "assets" / "a.js", "a");
    test::write_file(dir.path() / "secret.txt", "s");
    std::filesystem::create_symlink(dir.path() / "secret.txt", root / "link.txt");
    std::filesystem::create_directories(dir.path() / "build-old");
    test::write_file(dir.path() / "build-old" / "x.txt", "x");
    EXPECT_TRUE(resolve_static_file(root, "/assets/a.js").has_value());
    for (const char* bad : {"/../secret.txt", "/assets/../../secret.txt", "/link.txt", "/assets", "/", "/../build-old/x.txt",
                            "/assets/./a.js", "/nothing"})
        EXPECT_FALSE(resolve_static_file(root, bad).has_value()) << bad;
    EXPECT_EQ(content_type_for("x/app.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(percent_decode("%2e%2e/x", false), "../x");
    EXPECT_FALSE(percent_decode("%zz", false).has_value());
    EXPECT_EQ(parse_query("a=1&b=x%20y+z&&c"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y z"}, {"c", ""}}));
}

// A token is valid only for the same secret, login and password hash. Changing the hash therefore
// voids older tokens. Expiry is exclusive: with expiry 1000, time 999 passes and 1000 fails.
// Editing the character after the first dot must break validation, as must text that is not a
// token at all.
TEST(Tokens, ValidOnlyForSameSecretLoginHashAndBeforeExpiry) {
    Credentials c{"admin", "$argon2id$hash-1"};
    const auto token = make_token("k", c, 1000);
    EXPECT_EQ(check_token("k", token, c, 999), "admin");
    EXPECT_FALSE(check_token("k", token, c, 1000));
    EXPECT_FALSE(check_token("other", token, c, 10));
    EXPECT_FALSE(check_token("k", token, Credentials{"admin", "$argon2id$hash-2"}, 10));
    EXPECT_FALSE(check_token("k", token, Credentials{"root", c.password_hash}, 10));
    std::string tampered = token;
    tampered[token.find('.') + 1] = '9';  // longer life
    EXPECT_FALSE(check_token("k", tampered, c, 10));
    EXPECT_FALSE(check_token("k", "garbage", c, 10));
}

// Payloads separate packets with the 0x1e record separator. A Socket.IO packet is a type digit,
// then an optional namespace ending in a comma, then an optional numeric ack id, then JSON data.
// Refused packets: broken JSON, type 9, and a header of the form `51-`. A connect error for the
// `/` namespace is `4` (Engine.IO message) followed by `4` (Socket.IO connect error) and the
// message object, with no namespace part.
TEST(EngineIoCodec, PayloadsAndPackets) {
    EXPECT_EQ(eio::split_payload("4a\x1e" "2\x1e" "3"), (std::vector<std::string>{"4a", "2", "3"}));
    EXPECT_EQ(eio::join_payload({"40", "42[\"x\"]"}), "40\x1e" "42[\"x\"]");
    auto p = eio::parse_sio_packet(R"(0{"token":"t"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, 0);
    EXPECT_EQ(p->data["token"], "t");
    p = eio::parse_sio_packet(R"(2/admin,12["logs",{"message":"x"}])");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nsp, "/admin");
    EXPECT_EQ(p->ack_id, 12);
    EXPECT_EQ(p->data[0], "logs");
    EXPECT_FALSE(eio::parse_sio_packet("2[broken"));
    EXPECT_FALSE(eio::parse_sio_packet("9"));
    EXPECT_FALSE(eio::parse_sio_packet("51-[\"x\"]"));
    EXPECT_EQ(eio::sio_connect_error("/", "no"), R"(44{"message":"no"})");
}

}  // namespace
}  // namespace kelvan::server

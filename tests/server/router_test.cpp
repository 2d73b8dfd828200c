/*
 * Tests how Router matches routes. `<int:...>` segments accept only digit strings, and leading
 * zeros parse away. A trailing slash makes a different path. HEAD falls back to the GET route. A
 * path whose route exists under other methods yields no handler but lists those methods. When
 * routes overlap, the first registered one is tried first. Registering the same method and pattern
 * twice, or using an unknown placeholder type, throws std::invalid_argument.
 */
#include <gtest/gtest.h>

#include "server/router.hpp"

namespace kelvan::server {
namespace {

// Builds a handler whose response body is its own name, so a test can tell which route matched by
// calling the returned handler.
Handler named(std::string name) {
    return [name](const Request&) {
        Response r;
        r.body = name;
        return r;
    };
}

TEST(Router, IntSegmentsMatchDigitsOnlyAndTrailingSlashIsADifferentPath) {
    Router router;
    router.add("GET", "/api/configs/subnetworks", named("list"));
    router.add("PUT", "/api/configs/subnetworks/<int:id>", named("put"));
    router.add("GET", "/api/frequency_changers/<int:frequency_changer_id>/pid/enabled", named("pid"));

    struct Case {
        const char* method;
        const char* path;
        const char* handler;  // nullptr: no handler
        std::vector<std::string> allowed;
    };
    // Each row gives the expected handler and allowed list. A DELETE on the PUT route gets no
    // handler but allowed {"PUT"}. A path with no route gets an empty list. HEAD resolves to the
    // GET handler and reports {"GET"}.
    const Case cases[] = {
        {"GET", "/api/configs/subnetworks", "list", {"GET"}},
        {"HEAD", "/api/configs/subnetworks", "list", {"GET"}},
        {"GET", "/api/configs/subnetworks/", nullptr, {}},
        {"PUT", "/api/configs/subnetworks/12", "put", {"PUT"}},
        {"PUT", "/api/configs/subnetworks/abc", nullptr, {}},
        {"PUT", "/api/configs/subnetworks/-1", nullptr, {}},
        {"PUT", "/api/configs/subnetworks/1.5", nullptr, {}},
        {"PUT", "/api/configs/subnetworks/12/", nullptr, {}},
        {"DELETE", "/api/configs/subnetworks/12", nullptr, {"PUT"}},
        {"GET", "/api/frequency_changers/7/pid/enabled", "pid", {"GET"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto m = router.match(c.method, c.path);
        if (c.handler == nullptr) {
            EXPECT_EQ(m.handler, nullptr);
        } else {
            ASSERT_NE(m.handler, nullptr);
            EXPECT_EQ((*m.handler)(Request{}).body, c.handler);
        }
        EXPECT_EQ(m.allowed_methods, c.allowed);
    }
    // Leading zeros still count as digits: "0042" matches, and int_param on the copied params
    // turns it into 42.
    auto m = router.match("PUT", "/api/configs/subnetworks/0042");
    ASSERT_NE(m.handler, nullptr);
    Request r;
    r.params = m.params;
    EXPECT_EQ(r.int_param("id"), 42);
}

TEST(Router, FirstRegisteredRouteWinsAndDuplicatesAreRefused) {
    Router router;
    // "groups" is not all digits, so this earlier int route fails to match it, and the literal
    // route registered after it answers.
    router.add("GET", "/api/configs/humidity_sensors/<int:sensor_id>", named("sensor"));
    router.add("GET", "/api/configs/humidity_sensors/groups", named("groups"));
    EXPECT_EQ((*router.match("GET", "/api/configs/humidity_sensors/groups").handler)(Request{}).body, "groups");
    // The same method and pattern again throws, even with a different handler.
    EXPECT_THROW(router.add("GET", "/api/configs/humidity_sensors/groups", named("again")), std::invalid_argument);
    // The placeholder type "float" is not accepted, so registration throws.
    EXPECT_THROW(router.add("GET", "/api/x/<float:y>", named("bad")), std::invalid_argument);
}

}  // namespace
}  // namespace kelvan::server

/*
 * Checks canonical_network and normalize_subnet_text against texts of IPv4 and IPv6 addresses and
 * networks. Each row gives either the canonical form expected or nullptr for refused text.
 */
#include <gtest/gtest.h>

#include "config/network_text.hpp"

namespace kelvan::config {
namespace {

// One table row: the input text and the expected result of canonical_network.
struct NetworkCase {
    const char* text;
    const char* canonical;  // nullptr: not an address or network
};

// Documentation and loopback addresses only; none of these is ever connected to.
const NetworkCase NETWORK_CASES[] = {
    {"127.7.23.1/24", "127.7.23.0/24"},
    {"127.7.23.1", "127.7.23.1/32"},
    {"127.7.23.0/24", "127.7.23.0/24"},
    {"127.0.5.77/16", "127.0.0.0/16"},
    {"127.0.5.77/0", "0.0.0.0/0"},
    {"127.0.5.77/32", "127.0.5.77/32"},
    {"127.0.5.77/25", "127.0.5.0/25"},
    {"127.0.5.200/25", "127.0.5.128/25"},
    {"127.7.23.1/255.255.255.0", "127.7.23.0/24"},
    {"FE80::1:2/64", "fe80::/64"},
    {"2001:db8::1", "2001:db8::1/128"},
    {"2001:DB8:0:0:1::/48", "2001:db8::/48"},
    {"2001:db8:ffff::/33", "2001:db8:8000::/33"},
    {"::1", "::1/128"},
    {"127.7.23.1/33", nullptr},
    {"::1/129", nullptr},
    {"127.7.23.256", nullptr},
    {"0127.7.23.1", nullptr},
    {"abc", nullptr},
    {"", nullptr},
    {" 127.7.23.1", nullptr},
    {"127.7.23.1 ", nullptr},
    {"127.7.23.1/", nullptr},
    {"127.7.23.1/-1", nullptr},
    {"127.7.23.1/+8", nullptr},
    {"127.7.23.1/024", "127.7.23.0/24"},
    {"127.7.23.1/0.0.0.255", "127.7.23.0/24"},
    {"::/0128", "::/128"},
    {"127.7.23.1/255.0.255.0", nullptr},
    {"127.7.23.1/24/8", nullptr},
    {"10.7.23/24", nullptr},
};

TEST(CanonicalNetwork, TableOfTexts) {
    for (const auto& c : NETWORK_CASES) {
        SCOPED_TRACE(c.text);
        auto result = canonical_network(c.text);
        if (c.canonical == nullptr) {
            // *result is only printed when the expectation fails, which happens only when a value
            // exists.
            EXPECT_FALSE(result.has_value()) << *result;
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, c.canonical);
        }
    }
}

// Text that does not parse, such as a name or a /33 prefix, comes back unchanged instead of being
// refused.
TEST(CanonicalNetwork, UnparsableTextIsKeptAsWritten) {
    EXPECT_EQ(normalize_subnet_text("127.7.23.1/24"), "127.7.23.0/24");
    EXPECT_EQ(normalize_subnet_text("farm-subnet"), "farm-subnet");
    EXPECT_EQ(normalize_subnet_text("127.7.23.1/33"), "127.7.23.1/33");
}

}  // namespace
}  // namespace kelvan::config

/*
 * Turns subnet text into one canonical network string. canonical_network splits the text at the
 * first slash and tries the part before it as IPv4, then as IPv6. It reads the part after the
 * slash as a decimal prefix (or, for IPv4, a dotted mask), zeroes the host bits and prints the
 * address back in standard form with "/prefix". normalize_subnet_text falls back to the raw text
 * when parsing fails.
 */
#include "config/network_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>

namespace kelvan::config {

namespace {

// Decimal prefix length: ASCII digits only (no sign, no blanks; leading zeros allowed).
std::optional<int> parse_prefix(std::string_view text, int max_bits) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long digit string stops before int can overflow; "024"
        // with max 32 gives 24, "33" gives nullopt.
        if (value > max_bits) return std::nullopt;
    }
    return value;
}

// A dotted IPv4 mask as a prefix length: a netmask (ones from the left) or, failing that,
// a host mask (zeros from the left).
std::optional<int> parse_ipv4_mask(const std::string& text) {
    in_addr mask{};
    if (::inet_pton(AF_INET, text.c_str(), &mask) != 1) return std::nullopt;
    auto leading_ones = [](std::uint32_t bits) -> std::optional<int> {
        int ones = 0;
        while (ones < 32 && (bits & (0x80000000u >> ones)) != 0) ++ones;
        std::uint32_t expected = ones == 0 ? 0u : (0xFFFFFFFFu << (32 - ones));
        if (bits != expected) return std::nullopt;
        return ones;
    };
    std::uint32_t bits = ntohl(mask.s_addr);
    if (auto prefix = leading_ones(bits)) return prefix;
    return leading_ones(~bits);
}

void clear_host_bits(unsigned char* bytes, std::size_t size, int prefix) {
    for (std::size_t i = 0; i < size; ++i) {
        int keep = prefix - static_cast<int>(i) * 8;
        if (keep >= 8) continue;
        bytes[i] = keep <= 0 ? 0 : static_cast<unsigned char>(bytes[i] & (0xFF << (8 - keep)));
    }
}

}  // namespace

std::optional<std::string> canonical_network(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto slash = text.find('/');
    std::string address(text.substr(0, slash));
    std::optional<std::string_view> prefix_text;
    if (slash != std::string_view::npos) prefix_text = text.substr(slash + 1);

    std::array<char, INET6_ADDRSTRLEN> out{};
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        std::optional<int> prefix = 32;
        if (prefix_text) {
            prefix = parse_prefix(*prefix_text, 32);
            if (!prefix && prefix_text->find('.') != std::string_view::npos)
                prefix = parse_ipv4_mask(std::string(*prefix_text));
        }
        if (!prefix) return std::nullopt;
        clear_host_bits(reinterpret_cast<unsigned char*>(&v4.s_addr), 4, *prefix);
        if (::inet_ntop(AF_INET, &v4, out.data(), out.size()) == nullptr) return std::nullopt;
        return std::string(out.data()) + "/" + std::to_string(*prefix);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::optional<int> prefix = 128;
        if (prefix_text) prefix = parse_prefix(*prefix_text, 128);
        if (!prefix) return std::nullopt;
        clear_host_bits(v6.s6_addr, 16, *prefix);
        if (::inet_ntop(AF_INET6, &v6, out.data(), out.size()) == nullptr) return std::nullopt;
        return std::string(out.data()) + "/" + std::to_string(*prefix);
    }
    return std::nullopt;
}

std::string normalize_subnet_text(const std::string& text) { return canonical_network(text).value_or(text); }

}  // namespace kelvan::config

#pragma once
// Subnet texts as operators type them ("a.b.c.d/nn", a bare address, an IPv6 network) and
// the one canonical form the configuration file keeps. Pure text work: nothing here opens
// a socket.
#include <optional>
#include <string>
#include <string_view>

namespace kelvan::config {

// The canonical text of the IPv4 or IPv6 network that text names, host bits allowed and
// cleared: "127.7.23.1/24" -> "127.7.23.0/24", "127.7.23.1" -> "127.7.23.1/32",
// "FE80::1:2/64" -> "fe80::/64". IPv4 also accepts a dotted netmask ("/255.255.255.0") or
// host mask ("/0.0.0.255").
// nullopt when text is not an address or network (bad address, prefix out of range,
// blanks, empty).
std::optional<std::string> canonical_network(std::string_view text);

// What the configuration keeps for a subnet text: its canonical form when it parses,
// otherwise the text exactly as written.
std::string normalize_subnet_text(const std::string& text);

}  // namespace kelvan::config

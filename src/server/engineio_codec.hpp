#pragma once
// Pure codec of Engine.IO v4 payloads and Socket.IO v5 packets (text packets only; binary
// attachments are not supported and parse as nullopt).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvan::server::eio {

constexpr char RECORD_SEPARATOR = '\x1e';

// HTTP long-polling bodies carry several packets separated by \x1e.
std::vector<std::string> split_payload(std::string_view body);
std::string join_payload(const std::vector<std::string>& packets);

struct SioPacket {
    int type = -1;  // 0 CONNECT, 1 DISCONNECT, 2 EVENT, 3 ACK, 4 CONNECT_ERROR
    std::string nsp = "/";
    std::optional<long long> ack_id;
    nlohmann::json data;  // null when absent
};
// Parses the Socket.IO packet carried by an Engine.IO message (the text after "4").
std::optional<SioPacket> parse_sio_packet(std::string_view text);

// Engine.IO message packets carrying Socket.IO packets.
std::string sio_connect_ok(std::string_view socket_id);
std::string sio_connect_error(std::string_view nsp, std::string_view message);
std::string sio_event(const nlohmann::json& array);

}  // namespace kelvan::server::eio

/*
 * Handles the text framing of the Engine.IO and Socket.IO server: it splits and joins polling
 * payloads, parses one Socket.IO packet and builds the three outgoing message kinds.
 */
#include "server/engineio_codec.hpp"

namespace kelvan::server::eio {

// Every separator yields a split, so an empty body gives one empty packet and join_payload
// restores the exact body.
std::vector<std::string> split_payload(std::string_view body) {
    std::vector<std::string> out;
    while (true) {
        auto sep = body.find(RECORD_SEPARATOR);
        out.emplace_back(body.substr(0, sep));
        if (sep == std::string_view::npos) break;
        body.remove_prefix(sep + 1);
    }
    return out;
}

std::string join_payload(const std::vector<std::string>& packets) {
    std::string out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i > 0) out.push_back(RECORD_SEPARATOR);
        out += packets[i];
    }
    return out;
}

std::optional<SioPacket> parse_sio_packet(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '4') return std::nullopt;
    SioPacket p;
    p.type = text[0] - '0';
    std::size_t i = 1;
    if (i < text.size() && text[i] == '/') {
        auto comma = text.find(',', i);
        p.nsp = std::string(text.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
        i = comma == std::string_view::npos ? text.size() : comma + 1;
    }
    std::size_t digits_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits_start < 15) ++i;
    if (i > digits_start) p.ack_id = std::stoll(std::string(text.substr(digits_start, i - digits_start)));
    if (i < text.size()) {
        // The rest is parsed without exceptions, and anything that is not valid JSON rejects the
        // packet. '2/admin,12["x"]' gives type 2, namespace '/admin', ack 12 and data ["x"].
        p.data = nlohmann::json::parse(text.substr(i), nullptr, false);
        if (p.data.is_discarded()) return std::nullopt;
    }
    return p;
}

std::string sio_connect_ok(std::string_view socket_id) {
    // '4' is the Engine.IO message type and '0' is the Socket.IO CONNECT.
    return "40" + nlohmann::json{{"sid", std::string(socket_id)}}.dump();
}

std::string sio_connect_error(std::string_view nsp, std::string_view message) {
    std::string out = "44";
    if (nsp != "/") {
        out += nsp;
        out += ',';
    }
    // replace swaps invalid UTF-8 in the message for U+FFFD instead of throwing.
    return out + nlohmann::json{{"message", std::string(message)}}.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace);
}

std::string sio_event(const nlohmann::json& array) {
    return "42" + array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvan::server::eio

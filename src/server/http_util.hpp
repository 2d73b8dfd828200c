#pragma once
// Pure helpers for request targets and static files (no I/O except the file-system
// look-ups of resolve_static_file).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvan::server {

// %XX decoding; plus_as_space for query strings. nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);
// "a=1&b=x%20y" -> {a:1, b:"x y"}; malformed pairs are skipped, the last value wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// The regular file under root that the decoded URL path names, or nullopt. Refuses every
// path that would leave root: "." and ".." segments, NUL bytes, backslashes, and symbolic
// links whose target lies outside root (the resolved path must stay under canonical root).
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root, std::string_view url_path);

std::string content_type_for(const std::filesystem::path& file);

}  // namespace kelvan::server

/*
 * Decodes request targets, splits query strings, maps a URL path to a regular file kept inside a
 * static root, and picks a MIME type by extension. The server decodes the path with percent_decode
 * and the query with parse_query. For a static GET it calls resolve_static_file on the decoded
 * path and content_type_for on the file that comes back. Only resolve_static_file touches the file
 * system.
 */
#include "server/http_util.hpp"

#include <algorithm>
#include <cctype>

namespace kelvan::server {

namespace fs = std::filesystem;

namespace {
// One hex digit in either case, or -1 so the caller rejects the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A "%" needs two following characters: a trailing "%4" or a lone "%" gives nullopt,
            // as does "%zz" below.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // Any byte can result, including "/" from "%2F" and NUL from "%00"; callers check for
            // these.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs from "&&" or a trailing "&" are skipped; a pair without "=" gets an empty
        // value, so "a&b=2" gives a:"" and b:"2".
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto name = percent_decode(pair.substr(0, eq), true);
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        // Pairs that fail to decode are dropped; operator[] lets a later duplicate replace the
        // earlier value.
        if (name && value) out[*name] = *value;
    }
    return out;
}

std::optional<fs::path> resolve_static_file(const fs::path& root, std::string_view url_path) {
    if (url_path.empty() || url_path.front() != '/') return std::nullopt;
    fs::path relative;
    std::string_view rest = url_path.substr(1);
    while (true) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
            part.find('\\') != std::string_view::npos)
            return std::nullopt;
        // Empty segments are skipped, so "//a///b" resolves like "/a/b", and "/" leaves relative
        // empty, which is refused below.
        if (!part.empty()) relative /= std::string(part);
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    if (relative.empty()) return std::nullopt;
    std::error_code ec;
    // canonical fails for paths that do not exist, so missing files end here; it also resolves
    // symlinks before the containment check.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    const fs::path resolved = fs::canonical(canonical_root / relative, ec);
    if (ec) return std::nullopt;
    // Compare whole components so that "/srv/build-old" is not taken as inside "/srv/build".
    auto [root_end, resolved_it] = std::mismatch(canonical_root.begin(), canonical_root.end(), resolved.begin(), resolved.end());
    // Every component of the root must prefix the resolved path: "/srv/build-old/x" mismatches at
    // "build-old" against "build".
    if (root_end != canonical_root.end()) return std::nullopt;
    // Directories, the root included, are refused.
    if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
    return resolved;
}

std::string content_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> TYPES = {
        {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
        {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},              {".png", "image/png"},
        {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                  {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
        {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},          {".webmanifest", "application/manifest+json"},
    };
    std::string ext = file.extension().string();
    // Compared lower-cased, so "APP.JS" gets the JavaScript type; only the last extension counts,
    // and a file with none gets application/octet-stream.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = TYPES.find(ext);
    return it == TYPES.end() ? "application/octet-stream" : it->second;
}

}  // namespace kelvan::server

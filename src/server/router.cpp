/*
 * Router::add parses each pattern once into segments, either literal text or an <int:name>
 * parameter, and refuses malformed or duplicate routes. Router::match splits the request path the
 * same way, so pattern segments and path segments line up one for one. It then scans every route
 * in registration order: it collects the method of each route whose pattern fits (for 405 and
 * Allow) and keeps the first route with the wanted method. Request::int_param and Request::header
 * read what the server stored for the handler.
 */
#include "server/router.hpp"

#include <stdexcept>

namespace kelvan::server {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}: a trailing slash is a segment
    // of its own, so it never matches a pattern written without it.
    std::vector<std::string_view> parts;
    // A path without a leading slash gives no segments, and no route can match that, because add()
    // requires a leading "/" and so every route has at least one segment.
    if (path.empty() || path.front() != '/') return parts;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

long long Request::int_param(const std::string& name) const {
    auto it = params.find(name);
    if (it == params.end()) throw std::out_of_range("no path parameter " + name);
    // match_path only stores names made of decimal digits, so the value here is a digit string,
    // but a missing name throws std::out_of_range.
    return std::stoll(it->second);
}

std::string Request::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    // Headers are looked up by their lower-case name as given; an absent header reads as an empty
    // string, not as an error.
    return it == headers.end() ? std::string() : it->second;
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
    add(method, pattern, std::move(handler), Options{});
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler, Options options) {
    Route route{std::string(method), std::string(pattern), {}, std::move(handler), options};
    // This check comes before split_path, which would return no segments for such a pattern and
    // would otherwise create a route that can never match.
    if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /: " + route.pattern);
    for (auto part : split_path(pattern)) {
        if (part.starts_with("<")) {
            // "<int:>" is 6 characters, so size <= 6 refuses an empty name; for "<int:id>" (size
            // 8), substr(5, 2) gives "id".
            if (!part.starts_with("<int:") || !part.ends_with(">") || part.size() <= 6)
                throw std::invalid_argument("bad route parameter in " + route.pattern);
            route.segments.push_back({std::string(part.substr(5, part.size() - 6)), true});
        } else {
            route.segments.push_back({std::string(part), false});
        }
    }
    // Duplicates are compared on the raw pattern text, so "/a/<int:x>" and "/a/<int:y>" both
    // register, and only the first one can win for a given method.
    for (const auto& r : routes_)
        if (r.method == route.method && r.pattern == route.pattern)
            throw std::invalid_argument("duplicate route " + route.method + " " + route.pattern);
    routes_.push_back(std::move(route));
}

std::optional<std::map<std::string, std::string>> Router::match_path(const Route& route,
                                                                    const std::vector<std::string_view>& parts) {
    // A different segment count is an early miss; this is also what keeps "/api/miners/" (two
    // segments after the split) from matching "/api/miners".
    if (parts.size() != route.segments.size()) return std::nullopt;
    std::map<std::string, std::string> params;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& seg = route.segments[i];
        if (seg.is_int) {
            // all_digits refuses an empty segment, so a trailing slash never binds an empty id.
            if (!all_digits(parts[i])) return std::nullopt;
            params[seg.text] = std::string(parts[i]);
        } else if (seg.text != parts[i]) {
            return std::nullopt;
        }
    }
    return params;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match result;
    const auto parts = split_path(path);
    // A HEAD request is served by the GET handler, while allowed_methods still lists the
    // registered method names.
    const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    for (const auto& route : routes_) {
        auto params = match_path(route, parts);
        if (!params) continue;
        // Every fitting route adds its method, even after a handler is chosen, so the list is
        // complete for 405 and Allow.
        result.allowed_methods.push_back(route.method);
        if (result.handler == nullptr && route.method == wanted) {
            // This is a pointer into routes_, so it stays usable only while no add() call
            // reallocates that vector.
            result.handler = &route.handler;
            result.params = std::move(*params);
            result.requires_auth = route.options.requires_auth;
        }
    }
    return result;
}

}  // namespace kelvan::server

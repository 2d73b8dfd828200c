#pragma once
// Route table of the REST API. Patterns are absolute paths whose segments are literal
// text or <int:name> (decimal digits only, handed to the handler as params[name]).
// Matching is exact: "/api/miners" and "/api/miners/" are different paths.
//
// Handlers run on the server's worker pool, never on the I/O thread, so they may block on
// SQLite, Redis, curl or a child command. A handler that throws gets the generic 500.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"

namespace kelvan::server {

using Handler = std::function<Response(const Request&)>;

class Router {
public:
    struct Options {
        // False only for the sign-in route itself: every other /api route needs a token.
        bool requires_auth = true;
    };

    // Throws std::invalid_argument for a malformed pattern or a duplicate method+pattern.
    void add(std::string_view method, std::string_view pattern, Handler handler);
    void add(std::string_view method, std::string_view pattern, Handler handler, Options options);

    struct Match {
        const Handler* handler = nullptr;  // set when method and path matched
        std::map<std::string, std::string> params;
        bool requires_auth = true;
        // Methods of the routes whose pattern matched the path (for 405 and Allow), in
        // registration order; empty when no pattern matched.
        std::vector<std::string> allowed_methods;
    };
    // First route in registration order whose pattern and method match. HEAD matches GET routes.
    Match match(std::string_view method, std::string_view path) const;

    std::size_t size() const { return routes_.size(); }

private:
    struct Segment {
        std::string text;  // literal text, or the parameter name
        bool is_int = false;
    };
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<Segment> segments;
        Handler handler;
        Options options;
    };
    static std::optional<std::map<std::string, std::string>> match_path(const Route& route,
                                                                        const std::vector<std::string_view>& parts);
    std::vector<Route> routes_;
};

}  // namespace kelvan::server

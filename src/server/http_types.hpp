#pragma once
// The request and response records that every endpoint handler sees. They carry no
// networking types, so handlers and their tests never include Asio or Beast.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelvan::server {

struct Request {
    std::string method;  // upper case: "GET", "POST", ...
    std::string path;    // percent-decoded path, without the query string
    std::string target;  // the request target as sent (path and query, still encoded)
    std::map<std::string, std::string> query;    // decoded query parameters (last value wins)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::map<std::string, std::string> params;  // path parameters by name, e.g. "subnet_id"
    std::string client_address;                 // peer IP address as text
    std::string login;                          // the signed-in user ("" on open routes)

    // The path parameter `name` as an integer; throws std::out_of_range when absent or too
    // large (routes declare <int:name>, so a matched parameter is always decimal digits).
    long long int_param(const std::string& name) const;
    // A header by lower-case name, "" when absent.
    std::string header(const std::string& lower_name) const;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers
};

}  // namespace kelvan::server

#pragma once
// A server on a free loopback port with a temporary static folder and home, in-process,
// plus a tiny blocking HTTP client (one request per connection).
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/server.hpp"
#include "support/services.hpp"

namespace kelvan::test {

struct HttpResult {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// Sends raw bytes to 127.0.0.1:port and reads the answer until the server closes.
std::string raw_exchange(unsigned short port, const std::string& bytes);
HttpResult parse_http(const std::string& raw);
HttpResult http(unsigned short port, const std::string& method, const std::string& target,
                const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

class ServerFixture {
public:
    static constexpr const char* LOGIN = "admin";
    static constexpr const char* PASSWORD = "correct horse";

    explicit ServerFixture(std::function<void(server::ServerOptions&)> adjust = nullptr);
    unsigned short port() const { return server_->port(); }
    const std::filesystem::path& static_dir() const { return static_dir_; }
    const TempHome& home() const { return home_; }
    void set_password(const std::string& password);
    std::string login_token();
    HttpResult get(const std::string& target, const std::string& token);
    std::string secret() const { return secret_; }
    server::Credentials credentials();

private:
    TempHome home_;
    TempDir dir_;
    std::filesystem::path static_dir_;
    std::mutex mutex_;  // guards credentials_
    server::Credentials credentials_;
    std::string secret_ = "test-secret";
    std::unique_ptr<server::Server> server_;
};

}  // namespace kelvan::test

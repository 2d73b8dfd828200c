/*
 * Implements the test fixture and a tiny blocking HTTP client. raw_exchange writes bytes over a
 * loopback TCP connection and reads until the peer closes or the receive timeout expires.
 * parse_http splits the reply into status, lower-cased headers and body. http builds one request
 * with Connection: close, so that read ends after one answer. ServerFixture writes a known static
 * folder, plus a secret file outside it, then starts an in-process server on a free port, and a
 * test callback may change options first. The server reads the credentials through a callback
 * under mutex_, so set_password affects later token checks of the running server.
 */
#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <cerrno>
#include <stdexcept>

#include "utils/password.hpp"

namespace kelvan::test {

std::string raw_exchange(unsigned short port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 10-second receive timeout makes recv fail instead of blocking forever if the server keeps
    // the connection open, which ends the read loop below.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may refuse before reading everything
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;  // SIGCHLD of a command the server ran
        // Zero means the server closed the connection. A negative value other than EINTR,
        // including the timeout, also stops reading with whatever arrived so far.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

HttpResult parse_http(const std::string& raw) {
    HttpResult r;
    auto end = raw.find("\r\n\r\n");
    // Twelve bytes is the length of a status line prefix such as "HTTP/1.1 200". A shorter reply,
    // or one without a blank line, returns status 0 with no headers or body.
    if (raw.size() < 12 || end == std::string::npos) return r;
    // In "HTTP/1.1 404 Not Found" the three status digits sit at offsets 9 to 11.
    r.status = std::stoi(raw.substr(9, 3));
    // Header lines begin right after the status line and run up to the blank line found above.
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        auto eol = raw.find("\r\n", pos);
        auto line = raw.substr(pos, eol - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // Lower-cased names let tests look up r.headers["content-type"] whatever case the server
        // used. If a name repeats, the last value wins.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        r.headers[name] = value;
        pos = eol + 2;
    }
    // The body is everything after the blank line and is not cut by Content-Length. This relies on
    // one response per connection.
    r.body = raw.substr(end + 4);
    return r;
}

HttpResult http(unsigned short port, const std::string& method, const std::string& target,
                const std::map<std::string, std::string>& headers, const std::string& body) {
    // Connection: close makes the server close after answering, and that close is what
    // raw_exchange waits for.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // POST and PUT carry a Content-Length even when empty, e.g. "Content-Length: 0", so the server
    // does not wait for a body.
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parse_http(raw_exchange(port, req));
}

// static_dir_ is built from dir_, which the header declares earlier, so dir_ already exists when
// this initializer runs.
ServerFixture::ServerFixture(std::function<void(server::ServerOptions&)> adjust)
    : static_dir_(dir_.path() / "build"),
      credentials_{LOGIN, utils::hash_password(PASSWORD)} {
    std::filesystem::create_directories(static_dir_ / "assets");
    write_file(static_dir_ / "index.html", "<html>index</html>");
    write_file(static_dir_ / "assets" / "app.js", "console.log(1)");
    write_file(static_dir_ / "assets" / "style.css", "body{}");
    // The secret file sits beside the static folder, not inside it, as the target that path
    // traversal tests must not reach.
    write_file(dir_.path() / "secret.txt", "TOP-SECRET");
    server::ServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, and port() later reports the one the server
    // bound.
    options.port = 0;
    options.static_dir = static_dir_;
    options.secret = secret_;
    options.internal_token = "internal-test-token";
    // The server asks for credentials through this callback, which takes mutex_, so password
    // changes made by a test are seen on later checks.
    options.credentials = [this]() -> std::optional<server::Credentials> { return credentials(); };
    spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    if (std::getenv("KELVAN_TEST_VERBOSE")) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    options.logger = std::make_shared<spdlog::logger>("server-test", sink);
    options.logger->set_level(spdlog::level::debug);
    // Short login delays, capped at 50 ms, keep the repeated failed-login test fast.
    options.login_delay_step = std::chrono::milliseconds(10);
    options.login_delay_max = std::chrono::milliseconds(50);
    // adjust runs after every default here is set, so a test can override any of them before the
    // Server is built.
    if (adjust) adjust(options);
    server_ = std::make_unique<server::Server>(std::move(options));
}

server::Credentials ServerFixture::credentials() {
    std::lock_guard lock(mutex_);
    return credentials_;
}

void ServerFixture::set_password(const std::string& password) {
    auto hash = utils::hash_password(password);
    std::lock_guard lock(mutex_);
    // The hash is computed outside the lock, so only the assignment is guarded.
    credentials_.password_hash = hash;
}

std::string ServerFixture::login_token() {
    auto r = http(port(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                  nlohmann::json{{"login", LOGIN}, {"password", PASSWORD}}.dump());
    if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
    // at() throws if the reply has no "token" member.
    return nlohmann::json::parse(r.body).at("token").get<std::string>();
}

HttpResult ServerFixture::get(const std::string& target, const std::string& token) {
    return http(port(), "GET", target, {{"Authorization", "Bearer " + token}});
}

}  // namespace kelvan::test

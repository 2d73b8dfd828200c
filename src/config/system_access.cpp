/*
 * Finds the agent's outgoing IPv4 address by letting the kernel route a connected UDP socket. It
 * also builds the argument vector and the message text of the time-zone command. Fd closes the
 * socket on every return path of get_local_ip.
 */
#include "config/system_access.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "utils/paths.hpp"

namespace kelvan::config {

namespace {

// Owns one file descriptor.
class Fd {
public:
    // Takes ownership of fd; -1 means none. reset closes at most once because it sets fd_ back to
    // -1.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    // Copying is deleted so two objects never close the same descriptor.
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

std::string get_local_ip() {
    static const std::string failure = "Не удалось определить локальный IP";
    // SOCK_CLOEXEC keeps the socket from leaking into programs this process starts later.
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return failure;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    if (::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr) != 1) return failure;
    // Connecting a UDP socket sends no packet; the kernel only picks the route and with it
    // the source address that the agent would use towards the outside.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return failure;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // After the connect, getsockname reports the local address the kernel chose for that route.
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return failure;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) == nullptr) return failure;
    return text.data();
}

std::vector<std::string> timezone_command(const std::string& zone, bool with_sudo) {
    // The check comes before the override, so an injected command gets the same rule.
    if (!zone.empty() && zone.front() == '-')
        throw std::invalid_argument("недопустимое имя часового пояса: " + zone);
    // The override wins over with_sudo: the program runs without sudo whatever the flag says.
    if (auto program = utils::env("KELVAN_TIMEZONE_COMMAND")) return {*program, "set-timezone", zone};
    if (with_sudo) return {"sudo", "timedatectl", "set-timezone", zone};
    return {"timedatectl", "set-timezone", zone};
}

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) {
        // Arguments are joined with single spaces and no quoting, so the text is for reading only.
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

}  // namespace kelvan::config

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
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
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
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return failure;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) == nullptr) return failure;
    return text.data();
}

int run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("empty command");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        ::execvp(args[0], args.data());
        int error = errno;
        [[maybe_unused]] auto ignored = ::write(write_end.get(), &error, sizeof error);
        ::_exit(127);
    }
    write_end.reset();
    int exec_error = 0;
    ssize_t got;
    do {
        got = ::read(read_end.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (got == static_cast<ssize_t>(sizeof exec_error))
        throw std::system_error(exec_error, std::generic_category(), argv[0]);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

std::vector<std::string> timezone_command(const std::string& zone, bool with_sudo) {
    if (!zone.empty() && zone.front() == '-')
        throw std::invalid_argument("недопустимое имя часового пояса: " + zone);
    if (auto program = utils::env("KELVAN_TIMEZONE_COMMAND")) return {*program, "set-timezone", zone};
    if (with_sudo) return {"sudo", "timedatectl", "set-timezone", zone};
    return {"timedatectl", "set-timezone", zone};
}

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

}  // namespace kelvan::config

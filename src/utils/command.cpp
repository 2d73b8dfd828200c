/*
 * Turns the argument list into a NULL-terminated char* vector, starts the program with
 * posix_spawnp (PATH search, the current environment, default signal handling), then blocks in
 * waitpid and turns the wait status into one integer.
 */
#include "utils/command.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace kelvan::utils {

int run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "empty command");
    std::vector<char*> args;
    // The pointers come from argv's strings, which outlive the spawn; the const_cast is there only
    // because posix_spawnp takes char* const[].
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all_default;
    sigemptyset(&none);
    sigemptyset(&all_default);
    sigaddset(&all_default, SIGTERM);
    sigaddset(&all_default, SIGINT);
    sigaddset(&all_default, SIGCHLD);
    sigaddset(&all_default, SIGPIPE);
    // The calling process may block or handle these signals itself; the child starts with the defaults.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_default);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number rather than setting errno, so rc itself is used.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);

    int status = 0;
    // A wait interrupted by a signal handler in this process is retried; any other failure throws.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid " + argv[0]);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a child killed by SIGKILL (9) gives 137, the shell's convention.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace kelvan::utils

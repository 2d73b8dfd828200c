#pragma once
// The configuration's two touches of the operating system: finding the agent's outgoing
// address and running the time-zone command.
//
// The time-zone command changes the whole machine, so it is never run through a shell and
// can be redirected: when the environment variable KELVAN_TIMEZONE_COMMAND is set (and
// not empty), that program is run instead of `sudo timedatectl` / `timedatectl`, with the
// same arguments `set-timezone <zone>`. Tests and whole-agent test runs set it to
// /bin/true or to a script that records its arguments, so that they never change the
// time zone of the machine they run on. Code can also inject a CommandRunner.
#include <functional>
#include <string>
#include <vector>

#include "utils/command.hpp"

namespace kelvan::config {

// The agent's outgoing IPv4 address: a UDP socket is connected towards 8.8.8.8:80 (a UDP
// connect sends nothing; it only selects the outgoing interface) and its own address is
// read. On any failure the text "Не удалось определить локальный IP".
std::string get_local_ip();

// How the configuration runs a program; utils::run_command (fixed argument vector, no
// shell) unless a test injects another.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;
using utils::run_command;

// The argument vector that applies zone: {"sudo", "timedatectl", "set-timezone", zone}
// (with_sudo) or {"timedatectl", "set-timezone", zone}; with KELVAN_TIMEZONE_COMMAND set,
// {$KELVAN_TIMEZONE_COMMAND, "set-timezone", zone}. Throws std::invalid_argument for a
// zone that starts with '-' (it would be read as an option of a command run as root).
std::vector<std::string> timezone_command(const std::string& zone, bool with_sudo);

// "prog arg1 arg2" for messages.
std::string command_text(const std::vector<std::string>& argv);

}  // namespace kelvan::config

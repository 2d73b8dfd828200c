#pragma once
// The interactive first-run setup: asks the operator on the console for the sign-in,
// the agent's identity, MQTT, meters, subnets, time zone, Telegram group and the
// power-schedule tuning, and saves the configuration file once at the end.
//
// Questions go to `out` without a line end, complaints as plain lines on `out`; answers
// are read line by line from `in`. Secret answers (passwords, the API key) are read with
// echo switched off when `in` is std::cin on a terminal, and as plain lines otherwise
// (a pipe). A closed input (end of file) ends the dialogue with std::runtime_error; it
// never asks again forever.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "config/config_handler.hpp"
#include "config/system_access.hpp"
#include "logging/logger.hpp"

namespace kelvan::config {

class InitConfig {
public:
    // Console setup on std::cin / std::cout, configuration file at utils::config_path().
    InitConfig();
    InitConfig(std::istream& in, std::ostream& out);
    InitConfig(std::istream& in, std::ostream& out, std::filesystem::path config_path);

    // The whole dialogue. Does nothing (but log) when the file already exists; writes
    // nothing before the last step. Throws std::runtime_error when input ends.
    void run();

    // "да" or "нет" (blanks trimmed, letters lowered, Cyrillic included).
    std::string config_prompt_yes_no(const std::string& prompt);
    // A non-empty answer without its surrounding blanks; secret reads without echo.
    std::string config_prompt_non_empty(const std::string& prompt, bool secret = false);
    // A decimal integer (optionally signed), default_value for an empty answer when given,
    // not below min_value when given.
    std::int64_t config_prompt_int(const std::string& prompt, std::optional<std::int64_t> default_value = std::nullopt,
                                   std::optional<std::int64_t> min_value = std::nullopt);
    // One answer without echo (see above), surrounding blanks kept.
    std::string prompt_secret(const std::string& prompt);

    // Applies zone to the machine: writes "Setting timezone {zone}..." to out; on Linux
    // requires root ("Ошибка: запустите скрипт от имени root или с sudo.") and runs
    // `timedatectl set-timezone <zone>` (or KELVAN_TIMEZONE_COMMAND, see system_access.hpp).
    // Returns true when set; throws std::runtime_error on failure. Returns false on other
    // systems, doing nothing.
    bool set_timezone(const std::string& zone);

    // Test seams: the program runner and the root check of set_timezone.
    void set_command_runner(CommandRunner runner) { runner_ = std::move(runner); }
    void set_root_check(std::function<bool()> is_root) { is_root_ = std::move(is_root); }

    ConfigHandler& config() { return config_; }
    const logging::Logger& logger() const { return logger_; }

private:
    std::string read_line();
    void ask_sign_in();
    void ask_agent();
    void ask_mqtt();
    void ask_meters();
    void ask_subnets();
    void ask_timezone();
    void ask_scheduler();

    std::istream& in_;
    std::ostream& out_;
    logging::Logger logger_;
    ConfigHandler config_;
    CommandRunner runner_ = run_command;
    std::function<bool()> is_root_;
};

// Blanks (ASCII white space) removed at both ends.
std::string trim_blanks(const std::string& text);
// ASCII and Cyrillic letters in lower case; other bytes unchanged.
std::string lower_text(const std::string& text);
// A decimal integer with optional sign and nothing else; nullopt otherwise or out of range.
std::optional<std::int64_t> parse_integer(const std::string& text);

}  // namespace kelvan::config

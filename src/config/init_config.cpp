/*
 * Runs the first-start dialogue on a text stream and fills a fresh configuration, which it then
 * saves. run asks each section in a fixed order, and each ask_* step writes its answers through
 * the setters of config_. The prompt helpers repeat a question until the answer is acceptable.
 * read_line throws once input ends, so an unfinished dialogue stops with that exception and
 * nothing is saved. Secrets are read with terminal echo off only when the input is the real
 * standard input on a terminal. Injected streams, such as those used in tests, are read plainly.
 */
#include "config/init_config.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "config/module_logger.hpp"
#include "config/network_text.hpp"
#include "utils/paths.hpp"

namespace kelvan::config {

namespace {

// Switches terminal echo off for its lifetime (and back on, also when reading throws).
class EchoOff {
public:
    // If the descriptor is not a terminal, tcgetattr fails and active_ stays false, so the
    // destructor restores nothing. TCSAFLUSH also discards input that was typed but not yet read
    // when the mode changes.
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    // Restores the saved mode only when switching it off succeeded, so a failed switch never
    // writes the zeroed saved_ back.
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

// Strips ASCII whitespace at both ends. For example, "  ab \n" gives first 2 and last 3, so the
// result is substr(2, 2) = "ab". Text made only of blanks becomes empty.
std::string trim_blanks(const std::string& text) {
    static const char* const blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Lowers ASCII capitals and the two-byte UTF-8 Cyrillic capitals that start with byte 0xD0. All
// other bytes pass through unchanged. For example, "ДА" is D0 94 D0 90: 0x94+0x20 gives D0 B4 and
// 0x90+0x20 gives D0 B0, which is "да". A lone 0xD0 at the end of the text is copied as it is.
std::string lower_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c + ('a' - 'A'));
            continue;
        }
        if (c == 0xD0 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x90 && next <= 0x9F) {  // А..П -> а..п
                out += static_cast<char>(0xD0);
                out += static_cast<char>(next + 0x20);
                ++i;
                continue;
            }
            if (next >= 0xA0 && next <= 0xAF) {  // Р..Я -> р..я
                out += static_cast<char>(0xD1);
                out += static_cast<char>(next - 0x20);
                ++i;
                continue;
            }
            if (next >= 0x80 && next <= 0x8F) {  // Ѐ..Џ (Ё among them) -> ѐ..џ
                out += static_cast<char>(0xD1);
                out += static_cast<char>(next + 0x10);
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

// Accepts only an optional sign followed by ASCII digits, with no blanks, so callers trim first.
// Empty text, a lone sign and any other character give nullopt. The check before each step rejects
// values beyond the int64 range. For example, "9223372036854775808" reaches min and is rejected as
// positive, while "-9223372036854775808" returns min.
std::optional<std::int64_t> parse_integer(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == min) return std::nullopt;
        value = -value;
    }
    return value;
}

// Reads from std::cin, writes to std::cout and uses the path from utils::config_path.
InitConfig::InitConfig() : InitConfig(std::cin, std::cout) {}

InitConfig::InitConfig(std::istream& in, std::ostream& out) : InitConfig(in, out, utils::config_path()) {}

// By default the root check is the effective user id; only set_timezone uses is_root_.
InitConfig::InitConfig(std::istream& in, std::ostream& out, std::filesystem::path config_path)
    : in_(in), out_(out), logger_(module_logger("InitConfig")), config_(std::move(config_path)),
      is_root_([] { return ::geteuid() == 0; }) {}

// Throwing instead of returning empty text keeps every prompt loop from spinning forever on closed
// input.
std::string InitConfig::read_line() {
    std::string line;
    if (!std::getline(in_, line)) throw std::runtime_error("Стандартный ввод закрыт: ответ не получен.");
    return line;
}

// Echo is turned off only for the process's own terminal. Any other stream is read like a normal
// prompt.
std::string InitConfig::prompt_secret(const std::string& prompt) {
    if (&in_ == &std::cin && ::isatty(STDIN_FILENO) == 1) {
        std::string line;
        {
            // Echo goes off before the question appears, so nothing typed after it is shown.
            EchoOff quiet(STDIN_FILENO);
            out_ << prompt << std::flush;
            line = read_line();
        }
        out_ << '\n' << std::flush;  // the operator's Enter was not echoed
        return line;
    }
    out_ << prompt << std::flush;
    return read_line();
}

// Returns only "да" or "нет", trimmed and lowered, so " Нет " counts as "нет". Anything else
// repeats the question.
std::string InitConfig::config_prompt_yes_no(const std::string& prompt) {
    for (;;) {
        out_ << prompt << std::flush;
        std::string answer = lower_text(trim_blanks(read_line()));
        if (answer == "да" || answer == "нет") return answer;
        out_ << "Пожалуйста, ответьте 'да' или 'нет'." << '\n';
    }
}

// Secret answers are trimmed as well. An answer of blanks only counts as empty and is asked again.
std::string InitConfig::config_prompt_non_empty(const std::string& prompt, bool secret) {
    for (;;) {
        std::string answer;
        if (secret) {
            answer = trim_blanks(prompt_secret(prompt));
        } else {
            out_ << prompt << std::flush;
            answer = trim_blanks(read_line());
        }
        if (!answer.empty()) return answer;
        out_ << "Ввод не может быть пустым." << '\n';
    }
}

// An empty answer returns default_value when one is given. Without a default, empty text fails
// parse_integer and the question repeats. For example, with default 20 and minimum 0: "" gives 20,
// "-5" is asked again, and "7" gives 7.
std::int64_t InitConfig::config_prompt_int(const std::string& prompt, std::optional<std::int64_t> default_value,
                                           std::optional<std::int64_t> min_value) {
    for (;;) {
        out_ << prompt << std::flush;
        std::string answer = trim_blanks(read_line());
        if (answer.empty() && default_value) return *default_value;
        auto value = parse_integer(answer);
        if (!value) {
            out_ << "Пожалуйста, введите корректное число." << '\n';
            continue;
        }
        if (min_value && *value < *min_value) {
            out_ << "Значение должно быть не меньше " << *min_value << "." << '\n';
            continue;
        }
        return *value;
    }
}

// On Linux, this requires root and runs timezone_command through runner_. A non-zero exit status
// is thrown as an error. On other systems it only prints the message and returns false.
bool InitConfig::set_timezone(const std::string& zone) {
    out_ << "Setting timezone " << zone << "..." << '\n' << std::flush;
#ifdef __linux__
    if (!is_root_()) throw std::runtime_error("Ошибка: запустите скрипт от имени root или с sudo.");
    int status = runner_(timezone_command(zone, /*with_sudo=*/false));
    if (status != 0)
        throw std::runtime_error("Ошибка: не удалось изменить таймзону. Проверьте корректность имени таймзоны.");
    return true;
#else
    return false;
#endif
}

// Both answers are collected before anything is stored. set_password receives the plain text and
// keeps only its hash.
void InitConfig::ask_sign_in() {
    std::string login = config_prompt_non_empty("Введите логин для входа: ");
    std::string password = config_prompt_non_empty("Введите пароль для входа: ", /*secret=*/true);
    config_.main_config.auth.set_login(login);
    config_.main_config.auth.set_password(password);  // stores the salted hash only
}

// Choosing automatic sets the address that ConfigHandler::get_local_ip reports. Otherwise the
// operator types any non-empty text, which is not checked further.
void InitConfig::ask_agent() {
    config_.main_config.set_agent_name(config_prompt_non_empty("Введите имя агента: "));
    config_.main_config.set_agent_id(config_prompt_non_empty("Введите ID агента: "));
    config_.main_config.set_agent_api_key(config_prompt_non_empty("Введите API ключ агента: ", /*secret=*/true));
    std::string address;
    if (config_prompt_yes_no("Автоматически установить адрес агента? (да/нет): ") == "да")
        address = ConfigHandler::get_local_ip();
    else
        address = config_prompt_non_empty("Введите адрес агента: ");
    config_.main_config.set_agent_ip(address);
}

// Answering no stores connect false and an empty MQTT address.
void InitConfig::ask_mqtt() {
    bool connect = config_prompt_yes_no("Осуществлять подключение к MQTT? (да/нет): ") == "да";
    std::string address;
    if (connect) address = config_prompt_non_empty("Введите адрес MQTT: ");
    config_.main_config.set_connect_mqtt(connect);
    config_.main_config.set_mqtt_address(address);
}

// Answering no only sets the flag and leaves the meter list as it was. An id or ratio that is not
// an integer discards that entry and goes back to the "add another" question. Errors from
// add_elmeter are logged, and the loop continues. Every meter added here is enabled.
void InitConfig::ask_meters() {
    if (config_prompt_yes_no("Хотите включить модуль электросчётчиков? (да/нет): ") != "да") {
        config_.elmeters.enable = false;
        return;
    }
    config_.elmeters.enable = true;
    while (config_prompt_yes_no("Хотите добавить топик электросчётчика? (да/нет): ") == "да") {
        auto id = parse_integer(config_prompt_non_empty("Введите ID электросчётчика: "));
        if (!id) {
            logger_->error("ID должен быть числом.");
            continue;
        }
        std::string topic = config_prompt_non_empty("Введите топик электросчётчика: ");
        auto ratio = parse_integer(config_prompt_non_empty("Введите коэффициент трансформации: "));
        if (!ratio) {
            logger_->error("Коэффициент трансформации должен быть числом.");
            continue;
        }
        try {
            config_.elmeters.add_elmeter(*id, true, topic, *ratio);
        } catch (const std::exception& e) {
            logger_->error(e.what());
        }
    }
}

// Text that canonical_network rejects is logged and the loop restarts before any password is
// asked. A blank password is stored as no password rather than as empty text.
void InitConfig::ask_subnets() {
    while (config_prompt_yes_no("Хотите добавить подсеть для майнеров? (да/нет): ") == "да") {
        std::string text = config_prompt_non_empty("Введите IP подсети (например, 10.7.23.1/24 или 10.7.23.1): ");
        auto network = canonical_network(text);
        if (!network) {
            logger_->error("Неверный формат IP адреса или маски.");
            continue;
        }
        std::string password = trim_blanks(prompt_secret("Введите пароль для подсети (оставьте пустым, если нет): "));
        config_.subnetworks.add_subnetwork(true, *network,
                                           password.empty() ? std::nullopt : std::optional<std::string>(password));
    }
}

// An empty answer means "UTC". The zone is stored before it is applied, so if applying fails, the
// failure is only logged and the stored zone is kept.
void InitConfig::ask_timezone() {
    out_ << "Введите часовой пояс (например, Europe/Moscow, можно оставить пустым): " << std::flush;
    std::string zone = trim_blanks(read_line());
    if (zone.empty()) zone = "UTC";
    config_.main_config.set_timezone(zone);
    try {
        set_timezone(zone);
    } catch (const std::exception& e) {
        logger_->error(std::string("Не удалось установить системный часовой пояс: ") + e.what());
    }
}

// When the section is turned off, the fixed values 20, 20, 2, 15 and false are still written, so
// every setting ends up with a value. Each number must be at least 0.
void InitConfig::ask_scheduler() {
    bool enable = config_prompt_yes_no("Хотите включить Scheduler Management? (да/нет): ") == "да";
    std::int64_t interval = 20, tasks = 20, ping_timeout = 2, data_timeout = 15;
    bool auto_reboot = false;
    if (enable) {
        interval = config_prompt_int("Введите интервал главного цикла (секунды, по умолчанию 20): ", 20, 0);
        tasks = config_prompt_int("Введите макс. число одновременно выполняющихся задач (по умолчанию 20): ", 20, 0);
        ping_timeout = config_prompt_int("Введите таймаут ping майнера (секунды, по умолчанию 2): ", 2, 0);
        data_timeout = config_prompt_int("Введите таймаут получения данных (секунды, по умолчанию 15): ", 15, 0);
        auto_reboot = config_prompt_yes_no("Включить авто-перезагрузку майнера при сбое? (да/нет): ") == "да";
    }
    auto& scheduler = config_.scheduler_management;
    scheduler.set_enabled(enable);
    scheduler.set_main_loop_interval_seconds(interval);
    scheduler.set_max_concurrent_tasks(tasks);
    scheduler.set_miner_ping_timeout_seconds(ping_timeout);
    scheduler.set_miner_data_retrieve_timeout_seconds(data_timeout);
    scheduler.set_auto_reboot_miner_on_failure(auto_reboot);
}

// An existing file ends the dialogue without any question. If existence cannot be determined, the
// overload taking an error_code returns false, and the dialogue goes on.
void InitConfig::run() {
    std::error_code ec;
    if (std::filesystem::exists(config_.path, ec)) {
        logger_->info("Конфигурационный файл уже существует.");
        return;
    }
    if (config_prompt_yes_no("Создать новый конфигурационный файл? (да/нет): ") != "да") {
        logger_->error("Настройка конфигурации прервана.");
        return;
    }
    ask_sign_in();
    ask_agent();
    ask_mqtt();
    ask_meters();
    ask_subnets();
    ask_timezone();
    // group_tg_id may stay empty, so it is read without the non-empty prompt.
    out_ << "Введите group_tg_id (можно оставить пустым): " << std::flush;
    config_.main_config.set_group_tg_id(trim_blanks(read_line()));
    ask_scheduler();
    // The result of the save is only logged; run reports it to no caller.
    if (config_.save_config())
        logger_->info("Конфигурация успешно сохранена.");
    else
        logger_->error("Не удалось сохранить конфигурацию.");
}

}  // namespace kelvan::config

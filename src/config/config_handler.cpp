/*
 * Reads the configuration file into typed section objects, writes them back as one JSON document,
 * and runs the start-up check that completes or reports missing settings. load_config always
 * starts from defaults and records what it found in load_status_. save_config serialises
 * to_document and replaces the file under ConfigFileLock. In automatic mode, check_config_file
 * holds that lock across reload, validation with filling, and saving; save_config's own lock nests
 * inside it through the per-thread depth count. update wraps the same lock around construction, a
 * caller's change and a save.
 */
#include "config/config_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "config/config_file.hpp"
#include "config/module_logger.hpp"
#include "utils/password.hpp"
#include "utils/paths.hpp"

namespace kelvan::config {

namespace fs = std::filesystem;

namespace {

// MISSING is kept apart from FAILED so that an absent file maps to LoadStatus::MISSING rather than
// UNREADABLE.
enum class ReadResult { OK, MISSING, FAILED };

// Reads the whole file; on failure error holds the operating system's reason.
ReadResult read_whole_file(const fs::path& path, std::string& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::MISSING;
        error = std::strerror(errno);
        return ReadResult::FAILED;
    }
    // Reads 16 KiB at a time. The loop ends only when read returns 0 at end of file; interrupted
    // reads are retried.
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            ::close(fd);
            return ReadResult::FAILED;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadResult::OK;
}

// Returns a static null for a non-array or an out-of-range index, so callers check the result's
// type instead of bounds.
const Json& element_at(const Json& array, std::size_t index) {
    static const Json null_value;
    if (!array.is_array() || index >= array.size()) return null_value;
    return array[index];
}

const Json& member_or_null(const Json& value, const char* name) {
    static const Json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(name);
    return it == value.end() ? null_value : *it;
}

// For example, {"login", "password"} gives "['login', 'password']".
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "'" + names[i] + "'";
    }
    return text + "]";
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

ConfigHandler::ConfigHandler() : ConfigHandler(utils::config_path()) {}

ConfigHandler::ConfigHandler(fs::path config_path)
    : path(std::move(config_path)), logger_(module_logger("ConfigHandler")) {
    load_config();
}

void ConfigHandler::reset_sections() {
    main_config = MainConfig{};
    subnetworks = SubnetworksConfig{};
    scheduler_management = SchedulerManagementConfig{};
    monitoring_miners = MonitoringMinersConfig{};
    elmeters = ElmetersConfig{};
    temperature_sensors = TemperatureSensorsConfig{};
    humidity_sensors = HumiditySensorsConfig{};
}

void ConfigHandler::load_config() {
    // Resetting first means a reload never keeps values from an earlier load, even when the file
    // has since disappeared.
    reset_sections();
    std::string text;
    std::string error;
    switch (read_whole_file(path, text, error)) {
        case ReadResult::MISSING:
            load_status_ = LoadStatus::MISSING;
            return;
        case ReadResult::FAILED:
            load_status_ = LoadStatus::UNREADABLE;
            logger_->error("Не удалось прочитать файл конфигурации: " + error);
            return;
        case ReadResult::OK:
            break;
    }
    // allow_exceptions=false turns a parse error into a discarded value, which keeps load_config
    // from throwing.
    Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        load_status_ = LoadStatus::INVALID;
        logger_->error("Ошибка декодирования JSON из файла " + path.string() + ".");
        return;
    }
    if (!document.is_object()) {
        load_status_ = LoadStatus::INVALID;
        logger_->error("Файл конфигурации " + path.string() + " не содержит объект JSON; используются значения по умолчанию.");
        return;
    }
    load_status_ = LoadStatus::LOADED;

    // The main section is read from config[0] and the subnetworks holder from config[1]. A missing
    // or non-object element leaves that section at its defaults.
    const Json& config = member_or_null(document, "config");
    const Json& main = element_at(config, 0);
    if (main.is_object()) main_config.load(main);
    const Json& subnet_element = element_at(config, 1);
    // An element without "subnetworks" loads an empty array. A present non-array value is passed
    // on so the section can keep it and validate can report it.
    if (subnet_element.is_object())
        subnetworks.load(subnet_element.contains("subnetworks") ? subnet_element.at("subnetworks") : Json::array());

    const Json& modules = member_or_null(document, "modules");
    if (modules.is_array()) {
        // A module section may sit in any element of the array. When two elements carry the same
        // key, the later element's load runs last.
        for (const auto& element : modules) {
            if (!element.is_object()) continue;
            if (element.contains("scheduler_management")) scheduler_management.load(element.at("scheduler_management"));
            if (element.contains("monitoring_miners")) monitoring_miners.load(element.at("monitoring_miners"));
            if (element.contains("elmeters")) elmeters.load(element.at("elmeters"));
            if (element.contains("temperature_sensors")) temperature_sensors.load(element.at("temperature_sensors"));
            if (element.contains("humidity_sensors")) humidity_sensors.load(element.at("humidity_sensors"));
        }
    }
}

// Mirrors what load_config reads: main and subnetworks at config[0] and config[1], then one module
// per element. A saved file therefore loads back to the same sections.
Json ConfigHandler::to_document() const {
    Json document = Json::object();
    document["config"] = Json::array({main_config.to_dict(), subnetworks.to_dict()});
    document["modules"] = Json::array({
        Json{{"scheduler_management", scheduler_management.to_list()}},
        Json{{"monitoring_miners", monitoring_miners.to_list()}},
        Json{{"elmeters", elmeters.to_list()}},
        temperature_sensors.to_dict(),
        humidity_sensors.to_dict(),
    });
    return document;
}

bool ConfigHandler::ensure_config_dir() {
    fs::path config_dir = path.parent_path();
    std::error_code ec;
    // An empty parent means a bare file name in the working directory, which needs no folder. An
    // error from exists counts as not existing and leads to a create attempt.
    if (config_dir.empty() || fs::exists(config_dir, ec)) return true;
    try {
        utils::create_private_dirs(config_dir);
    } catch (const std::exception& e) {
        logger_->error("Не удалось создать директорию " + config_dir.string() + ": " + e.what());
        return false;
    }
    logger_->info("Создана директория для конфигурации: " + config_dir.string());
    return true;
}

bool ConfigHandler::save_config() {
    if (!ensure_config_dir()) return false;
    try {
        // Text that came from a console in another encoding must not make the whole save
        // fail: invalid UTF-8 is written as U+FFFD.
        std::string text = to_document().dump(4, ' ', false, Json::error_handler_t::replace);
        // Serialising before the lock keeps the lock held only for the write. Inside
        // check_config_file or update, this thread already holds the lock, so this constructor
        // only raises the depth.
        ConfigFileLock lock(path);
        write_file_atomically(path, text);
    } catch (const std::exception& e) {
        logger_->error(std::string("Не удалось сохранить файл конфигурации: ") + e.what());
        return false;
    }
    logger_->info("Файл конфигурации успешно сохранён.");
    return true;
}

std::string ConfigHandler::initial_password_hash() {
    // The variable's value is hashed directly and nothing is written to disk.
    if (auto password = utils::env("KELVAN_ADMIN_PASSWORD")) {
        logger_->info("Пароль администратора задан переменной окружения KELVAN_ADMIN_PASSWORD.");
        return utils::hash_password(*password);
    }
    // Otherwise a token from random_token(20) is written with a trailing newline beside the
    // configuration file. Only its hash goes into the configuration.
    std::string password = utils::random_token(20);
    fs::path file = path.parent_path() / "initial_admin_password";
    try {
        utils::create_private_dirs(file.parent_path());
        write_file_atomically(file, password + "\n");
    } catch (const std::exception& e) {
        // Rethrown instead of logged. check_config_file lets it escape, and config_initialize
        // wraps it in its own error.
        throw std::runtime_error("Не удалось записать начальный пароль администратора в файл " + file.string() +
                                 ": " + e.what());
    }
    logger_->info("Начальный пароль администратора записан в файл " + file.string() + ".");
    return utils::hash_password(password);
}

bool ConfigHandler::move_broken_file_aside() {
    try {
        fs::path aside = move_aside(path);
        logger_->error("Файл конфигурации " + path.string() + " не удалось прочитать или разобрать; он перемещён в " +
                       aside.string() + ", создаётся новый файл.");
        // Setting MISSING treats the path as absent from here on. The rest of check_config_file
        // then creates a fresh file from the defaults already loaded.
        load_status_ = LoadStatus::MISSING;
        return true;
    } catch (const std::exception& e) {
        logger_->error("Файл конфигурации " + path.string() +
                       " не удалось прочитать или разобрать, и его не удалось переместить: " + e.what());
        return false;
    }
}

bool ConfigHandler::check_config_file(bool auto_mode) {
    // Stays empty in manual mode, where nothing is written.
    std::optional<ConfigFileLock> lock;
    if (auto_mode) {
        if (!ensure_config_dir()) return false;
        try {
            lock.emplace(path);
        } catch (const std::exception& e) {
            logger_->error(std::string("Не удалось сохранить файл конфигурации: ") + e.what());
            return false;
        }
        // Reloading under the lock builds the completed file from what is on disk now, not from
        // this handler's earlier state.
        load_config();
        if ((load_status_ == LoadStatus::UNREADABLE || load_status_ == LoadStatus::INVALID) &&
            !move_broken_file_aside())
            return false;
    }

    // Passed into auth validation so a password, and the password file, are produced only when the
    // stored password is empty in automatic mode.
    auto password_source = [this] { return initial_password_hash(); };
    auto validate_all = [&](bool automatic) {
        std::vector<std::string> names;
        append(names, main_config.validate(automatic));
        append(names, main_config.auth.validate(automatic, password_source));
        append(names, elmeters.validate(automatic));
        append(names, subnetworks.validate(automatic));
        append(names, scheduler_management.validate(automatic));
        append(names, monitoring_miners.validate(automatic));
        append(names, temperature_sensors.validate(automatic));
        append(names, humidity_sensors.validate(automatic));
        return names;
    };

    std::error_code ec;
    // An error from exists counts as a missing file. In manual mode that fails at once. In
    // automatic mode, defaults are filled and written before the general validation below.
    if (!fs::exists(path, ec)) {
        if (!auto_mode) return false;
        logger_->info("Файл конфигурации отсутствует. Заполняем дефолтными значениями и создаём файл.");
        validate_all(true);
        if (!save_config()) {
            logger_->error("Ошибка при создании файла конфигурации.");
            return false;
        }
    }

    // In automatic mode the returned names only list what was filled, not errors, and the file is
    // saved every time, so each automatic run rewrites it in the standard layout.
    std::vector<std::string> names = validate_all(auto_mode);
    if (auto_mode) {
        if (!save_config()) {
            logger_->error("Не удалось сохранить обновлённую конфигурацию.");
            return false;
        }
    } else if (!names.empty()) {
        // Manual mode reports every missing key at once, for example "['agent_id', 'password']".
        logger_->error("Конфигурация не заполнена. Отсутствуют следующие ключи: " + quoted_list(names));
        return false;
    }
    return true;
}

std::string ConfigHandler::get_local_ip() { return config::get_local_ip(); }

void ConfigHandler::set_timezone(const std::string& zone) {
    main_config.set_timezone(zone);
#ifdef __linux__
    // An empty zone is still stored in the main section, but no system command runs.
    if (zone.empty()) return;
    try {
        auto argv = timezone_command(zone, /*with_sudo=*/true);
        // A non-zero exit status becomes an exception so it is logged the same way as a runner
        // that throws.
        int status = runner_(argv);
        if (status != 0)
            throw std::runtime_error("команда " + command_text(argv) + " завершилась с кодом " + std::to_string(status));
    } catch (const std::exception& e) {
        logger_->error(std::string("Не удалось установить часовой пояс в системе: ") + e.what());
    }
#endif
}

bool ConfigHandler::update(const std::function<void(ConfigHandler&)>& change) {
    return update(utils::config_path(), change);
}

// The lock is taken before the handler loads, so the read, the change and the save all happen
// while other writers wait; save_config's nested lock passes straight through. If change throws,
// unwinding releases the lock and nothing is saved.
bool ConfigHandler::update(const fs::path& config_path, const std::function<void(ConfigHandler&)>& change) {
    ConfigFileLock lock(config_path);
    ConfigHandler handler(config_path);
    change(handler);
    return handler.save_config();
}

bool has_auto_flag(int argc, char** argv) {
    // Index 0 is skipped as the program name. The match is exact, so "--auto=1" does not count.
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], "--auto") == 0) return true;
    return false;
}

}  // namespace kelvan::config

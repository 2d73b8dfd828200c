/*
 * Runs the start-up configuration check. When it fails, automatic mode tries once more and manual
 * mode runs the console setup and then checks again. Every failure, including exceptions thrown by
 * the check itself, leaves as one runtime_error carrying the common prefix.
 */
#include "config/config_initialize.hpp"

#include <iostream>
#include <stdexcept>
#include <string>

#include "config/config_handler.hpp"
#include "config/init_config.hpp"

namespace kelvan::config {

namespace {

const char* const NOT_CREATED = "Файл configs.json не найден или не был создан. Завершение.";

}  // namespace

bool config_initialize(bool auto_mode) { return config_initialize(auto_mode, std::cin, std::cout); }

bool config_initialize(bool auto_mode, std::istream& in, std::ostream& out) {
    try {
        if (ConfigHandler().check_config_file(auto_mode)) return true;
        if (auto_mode) {
            // A fresh handler re-reads whatever the first attempt may have written.
            if (!ConfigHandler().check_config_file(true)) throw std::runtime_error(NOT_CREATED);
            return true;
        }
        try {
            InitConfig(in, out).run();
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Ошибка при создании конфигурации: ") + e.what());
        }
        // The check after the console setup is manual, so any key the setup left empty makes it
        // fail.
        if (!ConfigHandler().check_config_file(false)) throw std::runtime_error(NOT_CREATED);
        return true;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Ошибка инициализации конфигурации: ") + e.what());
    }
}

}  // namespace kelvan::config

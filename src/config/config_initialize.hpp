#pragma once
// The start-up step that makes sure a usable configuration file exists before the worker
// processes start.
#include <iosfwd>

namespace kelvan::config {

// auto_mode: "--auto" was given (see has_auto_flag). Checks the file; in automatic mode
// creates or completes it, otherwise runs the console setup (InitConfig) on in/out and
// checks again. Returns true; throws std::runtime_error with the reason, always prefixed
// "Ошибка инициализации конфигурации: ".
bool config_initialize(bool auto_mode);
bool config_initialize(bool auto_mode, std::istream& in, std::ostream& out);

}  // namespace kelvan::config

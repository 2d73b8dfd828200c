#include "logging/logger.hpp"

#include <cxxabi.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <vector>

#include "logging/console_sink.hpp"
#include "logging/daily_file_sink.hpp"
#include "logging/stream_sink.hpp"
#include "utils/paths.hpp"

namespace kelvan::logging {

namespace {

// A logger whose outputs can be replaced while other threads log through it: spdlog's
// own logger iterates its sink list unguarded.
class ReplaceableLogger final : public spdlog::logger {
public:
    explicit ReplaceableLogger(std::string name) : spdlog::logger(std::move(name)) {}

    // Installs sinks and hands back the ones they replace.
    std::vector<spdlog::sink_ptr> replace_sinks(std::vector<spdlog::sink_ptr> sinks) {
        std::unique_lock lock(sinks_mutex_);
        sinks_.swap(sinks);
        return sinks;
    }

    std::vector<spdlog::sink_ptr> current_sinks() {
        std::shared_lock lock(sinks_mutex_);
        return sinks_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::shared_lock lock(sinks_mutex_);
        spdlog::logger::sink_it_(msg);
    }
    void flush_() override {
        std::shared_lock lock(sinks_mutex_);
        spdlog::logger::flush_();
    }

private:
    std::shared_mutex sinks_mutex_;  // guards sinks_
};

// The process's loggers by name.
struct Registry {
    std::mutex mutex;  // guards loggers
    std::map<std::string, std::shared_ptr<ReplaceableLogger>> loggers;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string& process_name_storage() {
    static std::string name = "MainProcess";
    return name;
}

void stop_outputs(const std::vector<spdlog::sink_ptr>& sinks) {
    for (const auto& sink : sinks) {
        if (auto* stream = dynamic_cast<StreamSink*>(sink.get())) stream->stop();
        else if (auto* file = dynamic_cast<DailyFileSink*>(sink.get())) file->close();
    }
}

std::string type_name(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

// "type: what" of e and of every exception nested in it, one per line, outermost first.
void describe(const std::exception& e, std::string& out) {
    out += '\n';
    out += type_name(e);
    out += ": ";
    out += e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        describe(inner, out);
    } catch (...) {
        out += "\n(unknown exception)";
    }
}

}  // namespace

void set_process_name(const std::string& name) {
    process_name_storage() = name;
    // The kernel keeps at most 15 characters of a thread name.
    std::string short_name = name.substr(0, 15);
    ::prctl(PR_SET_NAME, short_name.c_str(), 0, 0, 0);
}

const std::string& process_name() { return process_name_storage(); }

Logger setup_logger(const std::string& module_name, std::optional<std::string> socketio_url) {
    std::filesystem::path dir = utils::log_dir();
    try {
        utils::create_private_dirs(dir);
        if (!std::filesystem::is_directory(dir))
            throw std::filesystem::filesystem_error("not a directory", dir,
                                                    std::make_error_code(std::errc::not_a_directory));
    } catch (const std::exception& e) {
        std::cout << "[Logger]: Не удалось создать директорию для логов: " << e.what() << std::endl;
        throw;
    }

    // Build the new outputs first, so a failure leaves the logger as it was.
    auto file = std::make_shared<DailyFileSink>(dir);
    file->set_level(spdlog::level::debug);
    auto console = std::make_shared<ConsoleSink>();
    console->set_level(spdlog::level::info);
    StreamOptions options;
    options.url = socketio_url.value_or("http://localhost:" + std::to_string(utils::http_port()));
    options.token = utils::env("KELVAN_INTERNAL_TOKEN");
    auto stream = std::make_shared<StreamSink>(std::move(options));
    stream->set_level(spdlog::level::debug);

    std::shared_ptr<ReplaceableLogger> logger;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto& slot = r.loggers[module_name];
        if (!slot) slot = std::make_shared<ReplaceableLogger>(module_name);
        logger = slot;
    }
    logger->set_level(spdlog::level::debug);
    auto replaced = logger->replace_sinks({file, console, stream});
    // The replaced outputs would otherwise keep a connection and a thread each.
    stop_outputs(replaced);
    return logger;
}

void log_exception(const Logger& logger, const std::string& message, const std::exception& e) {
    std::string text = message;
    describe(e, text);
    logger->error(text);
}

void shutdown_logging() {
    std::vector<std::shared_ptr<ReplaceableLogger>> loggers;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto& [name, logger] : r.loggers) loggers.push_back(logger);
    }
    for (auto& logger : loggers) stop_outputs(logger->current_sinks());
}

}  // namespace kelvan::logging

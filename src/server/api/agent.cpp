/*
 * Serves the agent route group: each handler builds a Response with the shared JSON helpers, and
 * register_agent_routes binds them to their methods and paths. Reboot and update run an external
 * program through utils::run_command and turn a non-zero exit status or a thrown exception into a
 * 500 that names the reason. The latest-release handler downloads a JSON description with libcurl
 * through fetch_release, whose collect_body callback fills a string that the two share. No state
 * is kept between calls, and the environment variables are read anew on each request.
 */
#include "server/api/agent.hpp"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include "models/version.hpp"
#include "utils/command.hpp"
#include "server/json_conventions.hpp"
#include "utils/paths.hpp"

namespace kelvan::server::api {

namespace {

// Overall limit for the release download, redirects included, handed to CURLOPT_TIMEOUT_MS.
constexpr long RELEASE_TIMEOUT_MS = 10000;
// A release description is a few kilobytes; anything far larger is not one.
constexpr std::size_t RELEASE_BODY_LIMIT = 1024 * 1024;

// Joins the words with single spaces for error text, e.g. {"sudo","reboot"} gives "sudo reboot";
// nothing is quoted, so the result is for display only.
std::string command_text(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

Response reboot_agent(const Request&) {
    std::vector<std::string> argv = {"sudo", "reboot"};
    // A set KELVAN_REBOOT_COMMAND replaces the whole vector with that one program, which then runs
    // without arguments.
    if (auto program = utils::env("KELVAN_REBOOT_COMMAND")) argv = {*program};
    std::string failure;
    try {
        int status = utils::run_command(argv);
        if (status == 0) return message_response(200, "Агент перезагружен");
        // A non-zero exit status, e.g. 1, leads to a 500 that names the joined command and its
        // code.
        failure = "Ошибка выполнения команды: команда «" + command_text(argv) + "» завершилась с кодом " +
                  std::to_string(status);
    } catch (const std::exception& e) {
        failure = std::string("Возникло непредвиденное исключение: ") + e.what();
    }
    return error_response(500, "Ошибка перезагрузки агента: " + failure);
}

Response firmware_current(const Request&) {
    return json_response(200, {{"version", std::string(models::version())}});
}

// Lets unique_ptr release the easy handle on every way out of fetch_release, including each throw.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl write callback that appends each chunk to the std::string given as WRITEDATA. Returning
// fewer bytes than size*count makes curl_easy_perform fail, and fetch_release turns that failure
// into an exception. For example, with 1,048,000 bytes already collected, a 1,000-byte chunk would
// reach 1,049,000 bytes, which is over the 1,048,576 limit, so the transfer stops.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    if (body->size() + size * count > RELEASE_BODY_LIMIT) return 0;  // aborts the transfer
    body->append(data, size * count);
    return size * count;
}

// Fetches the release description; throws std::runtime_error with the reason on a
// connection failure, a time-out, a status outside 2xx or an oversized answer.
std::string fetch_release(const std::string& url) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("не удалось создать HTTP-клиент");
    std::string body;
    // libcurl writes a detailed message here on failure; the buffer is zeroed so that an unused
    // buffer can be told from a filled one.
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Limits both the first request and every redirect target to http and https.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, RELEASE_TIMEOUT_MS);
    // Stops libcurl from using signals for its timeouts, which the library requires when it is
    // used from several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "kelvan-agent");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(curl.get());
    // The error buffer's text is preferred, with the generic text for the code as the fallback.
    if (rc != CURLE_OK) throw std::runtime_error(error[0] != '\0' ? error : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Redirects are followed, so this is the status of the last response; e.g. a 404 throws.
    if (status < 200 || status > 299) throw std::runtime_error("сервер ответил статусом " + std::to_string(status));
    return body;
}

Response firmware_latest(const Request&) {
    static constexpr const char* UNAVAILABLE = "Не удалось получить информацию о последней версии.";
    try {
        nlohmann::json release;
        try {
            auto url = utils::env("KELVAN_RELEASE_URL");
            if (!url) throw std::runtime_error("адрес сведений о выпусках не задан (KELVAN_RELEASE_URL)");
            // Each failure in this block lands in the inner catch: an unset variable, a transfer
            // error or a JSON parse error. Each answers 500 with UNAVAILABLE and the reason as
            // "details".
            release = nlohmann::json::parse(fetch_release(*url));
        } catch (const std::exception& e) {
            return json_response(500, {{"error", UNAVAILABLE}, {"details", e.what()}});
        }
        // Valid JSON that is not an object, e.g. an array, goes to the outer catch instead of the
        // inner one.
        if (!release.is_object()) throw std::runtime_error("ответ не является объектом JSON");
        // value() returns the default only when the key is absent; a key that is present is passed
        // on as whatever JSON type it holds.
        return json_response(200, {{"latest_version", release.value("tag_name", nlohmann::json("неизвестно"))},
                                   {"release_notes", release.value("body", nlohmann::json("Нет описания"))}});
    } catch (const std::exception& e) {
        return error_response(500, std::string("Внутренняя ошибка сервера: ") + e.what());
    }
}

Response firmware_update(const Request&) {
    // The script path falls back to the default when the variable is unset, and the script runs as
    // a one-word vector.
    const std::string script = utils::env_or("KELVAN_UPDATE_SCRIPT", "/etc/kelvan/update_kelvan.sh");
    int status = 0;
    try {
        status = utils::run_command({script});
    } catch (const std::exception& e) {
        return error_response(500, std::string("Внутренняя ошибка сервера: ") + e.what());
    }
    if (status != 0)
        return error_response(500, "Ошибка при обновлении прошивки: скрипт " + script + " завершился с кодом " +
                                       std::to_string(status));
    return message_response(200, "Обновление прошивки запущено.");
}

}  // namespace

void register_agent_routes(Router& router) {
    router.add("POST", "/api/agent/reboot", reboot_agent);
    router.add("GET", "/api/agent/firmware/current", firmware_current);
    router.add("GET", "/api/agent/firmware/latest", firmware_latest);
    router.add("PUT", "/api/agent/firmware/update", firmware_update);
}

}  // namespace kelvan::server::api

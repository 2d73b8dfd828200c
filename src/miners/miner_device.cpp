/*
 * Implements the per-miner handlers as coroutines that run on the awaiting caller's executor.
 * Every operation starts with a fresh look-up through BaseMinerHandler::get_miner, so no miner
 * handle outlives one call. Ping and data reading make at least one attempt, pause only between
 * attempts, and raise one summary error that carries the last failure text. The control operations
 * run once through after_lookup, which wraps only failures that happen after the look-up. A
 * cancellation, seen as operation_aborted, is rethrown untouched wherever it is caught.
 */
#include "miners/miner_device.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "miners/miner_data_mapping.hpp"
#include "miners/miner_errors.hpp"
#include "models/errors.hpp"

namespace kelvan::miners {
namespace {

namespace asio = boost::asio;
namespace mc = miner_client;

// Thrown by ping as soon as a permission-denied result arrives, without spending the remaining
// attempts.
constexpr const char* ICMP_PERMISSION_TEXT =
    "Недостаточно прав для отправки ICMP-пакетов. Запустите скрипт с правами администратора.";

asio::awaitable<void> wait_for(Duration duration) {
    // A zero or negative wait returns without creating a timer, so a setting of zero skips the
    // pause entirely.
    if (duration <= Duration::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Seconds as an operator reads them: "15", "0.5".
std::string seconds_text(Duration duration) {
    // Whole values print as integers and fractions in default stream format: 15 s gives "15" and
    // 500 ms gives "0.5".
    const double seconds = std::chrono::duration<double>(duration).count();
    std::ostringstream out;
    if (seconds == std::floor(seconds))
        out << static_cast<long long>(seconds);
    else
        out << seconds;
    return out.str();
}

// Cancellation of the awaiting coroutine must reach its owner, not turn into a failure text.
bool is_cancellation(const std::exception& e) {
    // Only a boost system_error with operation_aborted counts; any other exception, including a
    // system_error with another code, becomes failure text.
    const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    return se != nullptr && se->code() == asio::error::operation_aborted;
}

std::optional<std::string> password_or_none(std::optional<std::string> password) {
    // An empty password becomes none, so the look-up falls back to the library defaults instead of
    // sending an empty one.
    if (password && password->empty()) return std::nullopt;
    return password;
}

// A retries value of 0 or below still yields one attempt.
int attempts(const MinerDeviceSettings& settings) { return settings.retries < 1 ? 1 : settings.retries; }

// Runs `operation` on a freshly looked-up miner; a failure after the look-up becomes `Wrapped`
// with `prefix` and the inner text.
template <class Wrapped, class Operation>
asio::awaitable<bool> after_lookup(const BaseMinerHandler& handler, std::string prefix, Operation operation) {
    // The look-up sits outside the try, so its MinerAccessError reaches the caller unwrapped; only
    // failures inside `operation` get the prefix.
    mc::Miner miner = co_await handler.get_miner();
    std::string failure;
    try {
        co_return co_await operation(miner);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = e.what();
    }
    // The text is the prefix directly followed by the inner what().
    throw Wrapped(prefix + failure);
}

}  // namespace

BaseMinerHandler::BaseMinerHandler(std::string ip, std::optional<std::string> password, MinerDeviceSettings settings)
    : ip_(std::move(ip)), password_(password_or_none(std::move(password))), settings_(std::move(settings)) {}

asio::awaitable<mc::Miner> BaseMinerHandler::get_miner() const {
    std::optional<mc::Miner> miner;
    try {
        miner = co_await mc::get_miner(ip_, settings_.client, password_);
    } catch (const mc::MinerError&) {
        // Only an address that is not IPv4 is thrown here: no miner can answer there either.
    }
    // An empty result and a swallowed MinerError both end here, with the same text naming the
    // address.
    if (!miner) throw MinerAccessError("Не удалось подключиться к майнеру по IP: " + ip_);
    co_return std::move(*miner);
}

asio::awaitable<bool> MinerPingHandler::ping() const {
    // A pinger is owned only when the settings carry no shared one; it lives for this call and is
    // released when ping returns or throws.
    std::unique_ptr<mc::IcmpPinger> own;
    mc::IcmpPinger* pinger = settings_.pinger;
    if (pinger == nullptr) {
        own = std::make_unique<mc::IcmpPinger>(co_await asio::this_coro::executor);
        pinger = own.get();
    }
    const int retries = attempts(settings_);
    std::string last_failure;
    for (int attempt = 1; attempt <= retries; ++attempt) {
        // Each attempt waits at most settings_.timeout. Only a permission failure stops the loop
        // early; other failures keep their text for the final message.
        const mc::PingResult result = co_await pinger->ping(ip_, settings_.timeout);
        if (result.ok()) co_return true;
        if (result.status == mc::PingStatus::permission_denied) throw IcmpPermissionError(ICMP_PERMISSION_TEXT);
        last_failure = result.error;
        if (attempt < retries) co_await wait_for(settings_.delay);
    }
    // Reached only after every attempt failed; with retries 3 and delay 1 s that means three pings
    // and two pauses before this throw.
    throw models::PingFailureError("Пинг " + ip_ + " не удался после " + std::to_string(retries) +
                                   " попыток. Последняя ошибка: " + last_failure);
}

asio::awaitable<models::MinerDataModel> MinerDataHandler::get_data() const {
    const int retries = attempts(settings_);
    // The read limit is truncated to whole milliseconds: a 1.5 s timeout stays 1500 ms, but
    // sub-millisecond parts are dropped.
    const auto read_limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.timeout);
    std::string last_failure;
    for (int attempt = 1; attempt <= retries; ++attempt) {
        try {
            // Each attempt does a fresh look-up; a MinerAccessError from it lands in the
            // std::exception branch below and becomes that attempt's failure text.
            const mc::Miner miner = co_await get_miner();
            const mc::MinerReading reading = co_await miner.read(read_limit);
            models::MinerDataModel record = map_miner_reading(reading);
            // The status is set only after mapping because preliminary_status reads the mapped
            // record. The invalid_argument that map_miner_reading throws for a missing fan or
            // mining mode is caught below like any other failure.
            record.status = preliminary_status(record);
            co_return record;
        } catch (const mc::MinerError& e) {
            // Library failures are sorted into the time-out text with the configured seconds, a
            // prefixed API text, or the bare library text.
            if (e.kind() == mc::ErrorKind::timeout)
                last_failure = "Время ожидания ответа от майнера превысило " + seconds_text(settings_.timeout) + " секунд";
            else if (is_api_error(e.kind()))
                last_failure = std::string("API ошибка при получении данных: ") + e.what();
            else
                last_failure = e.what();
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
            last_failure = e.what();
        }
        if (attempt < retries) co_await wait_for(settings_.delay);
    }
    // Every failure kind, including a failed look-up and missing config modes, ends as this one
    // error after the last attempt.
    throw models::MinerDataError("Ошибка при опросе майнера после " + std::to_string(retries) +
                                 " попыток. Последняя ошибка: " + last_failure);
}

asio::awaitable<bool> MinerControlHandler::set_sleep() const {
    return after_lookup<MinerAccessError>(
        *this, "Ошибка перевода устройства в сон: ", [this](const mc::Miner& miner) -> asio::awaitable<bool> {
            // After stopping, the miner gets sleep_check_wait and is then looked up again, so
            // is_sleep reads the state on a fresh handle; true means it reports sleep.
            co_await miner.stop_mining();
            co_await wait_for(settings_.sleep_check_wait);
            const mc::Miner again = co_await get_miner();
            co_return co_await again.is_sleep();
        });
}

asio::awaitable<bool> MinerControlHandler::set_resume() const {
    return after_lookup<MinerAccessError>(
        *this, "Ошибка возобновления работы: ", [this](const mc::Miner& miner) -> asio::awaitable<bool> {
            co_await miner.resume_mining();
            co_await wait_for(settings_.sleep_check_wait);
            const mc::Miner again = co_await get_miner();
            // Success is the inverse of sleep: true when the miner no longer reports it after the
            // wait.
            co_return !co_await again.is_sleep();
        });
}

asio::awaitable<bool> MinerControlHandler::set_reboot() const {
    return after_lookup<MinerOperationError>(
        *this, "Ошибка при перезагрузке майнера: ", [this](const mc::Miner& miner) -> asio::awaitable<bool> {
            co_await miner.reboot();
            // The miner is not checked after the wait; any reboot request that completes without
            // throwing returns true.
            co_await wait_for(settings_.reboot_wait);
            co_return true;
        });
}

asio::awaitable<bool> MinerControlHandler::set_led_indicator_on() const {
    // Both LED operations return true as soon as the request completes, with no wait or read-back;
    // their failures after the look-up become MinerOperationError.
    return after_lookup<MinerOperationError>(
        *this, "Ошибка при включении индикатора майнера: ", [](const mc::Miner& miner) -> asio::awaitable<bool> {
            co_await miner.fault_light_on();
            co_return true;
        });
}

asio::awaitable<bool> MinerControlHandler::set_led_indicator_off() const {
    return after_lookup<MinerOperationError>(
        *this, "Ошибка при выключении индикатора майнера: ", [](const mc::Miner& miner) -> asio::awaitable<bool> {
            co_await miner.fault_light_off();
            co_return true;
        });
}

// Members are built in declaration order (ping_, data_, control_), so ip, password and settings
// are copied into the first two before control_ moves them, and all three handlers hold equal
// values.
MinerDevice::MinerDevice(std::string ip, std::optional<std::string> password, MinerDeviceSettings settings)
    : ping_(ip, password, settings), data_(ip, password, settings), control_(std::move(ip), std::move(password),
                                                                              std::move(settings)) {}

}  // namespace kelvan::miners

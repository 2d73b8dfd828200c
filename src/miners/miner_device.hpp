#pragma once
// MinerDevice: the one object through which the agent talks to a single ASIC miner. It is a
// facade over four handlers built for one address and password:
// - BaseMinerHandler: looks the miner up (afresh for every operation, a handle is never kept);
// - MinerPingHandler: ICMP echo with attempts and a pause between them;
// - MinerDataHandler: reads the miner into a MinerDataModel with a preliminary status;
// - MinerControlHandler: sleep, resume, reboot and the locate LED.
//
// Contract:
// - Every operation is a coroutine on the caller's executor; an object may be used by one
//   coroutine at a time, many objects (for different miners) concurrently on one thread.
// - The password belongs to this miner only: it is handed to the client library per look-up,
//   never stored process-wide, and an object without a password uses the library's defaults.
// - Failures (see miners/miner_errors.hpp and models/errors.hpp):
//     ping                  -> models::PingFailureError after all attempts,
//                              IcmpPermissionError at once when ICMP is not permitted;
//     get_data              -> models::MinerDataError after all attempts (nothing else);
//     set_sleep/set_resume  -> MinerAccessError;
//     set_reboot/set_led_*  -> MinerAccessError for a failed look-up, MinerOperationError after it.
//   Cancellation of the awaiting coroutine is passed on unchanged.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "miner_client/miner_client.hpp"
#include "miner_client/pinger.hpp"
#include "models/miner_data.hpp"

namespace kelvan::miners {

using Duration = std::chrono::steady_clock::duration;

struct MinerDeviceSettings {
    Duration timeout = std::chrono::seconds(15);  // one ping, one data reading
    int retries = 3;                              // attempts of ping and of data reading (at least 1)
    Duration delay = std::chrono::seconds(1);     // pause between two attempts
    // Waits of the control operations before their result is taken; shortened by tests.
    Duration sleep_check_wait = std::chrono::seconds(10);
    Duration reboot_wait = std::chrono::seconds(5);
    // Ports, look-up limit and firmware default passwords of the client library.
    miner_client::ClientOptions client;
    // The process's shared pinger; when null, each ping opens a socket of its own.
    miner_client::IcmpPinger* pinger = nullptr;
};

// Looks the miner up at `ip`; shared by the other handlers.
class BaseMinerHandler {
public:
    BaseMinerHandler(std::string ip, std::optional<std::string> password, MinerDeviceSettings settings);

    // The miner at the address; throws MinerAccessError "Не удалось подключиться к майнеру по
    // IP: {ip}" when no supported miner answers (or the address is not IPv4).
    boost::asio::awaitable<miner_client::Miner> get_miner() const;

    const std::string& ip() const { return ip_; }

protected:
    std::string ip_;
    std::optional<std::string> password_;  // none when not given or empty
    MinerDeviceSettings settings_;
};

class MinerPingHandler : public BaseMinerHandler {
public:
    using BaseMinerHandler::BaseMinerHandler;
    boost::asio::awaitable<bool> ping() const;
};

class MinerDataHandler : public BaseMinerHandler {
public:
    using BaseMinerHandler::BaseMinerHandler;
    boost::asio::awaitable<models::MinerDataModel> get_data() const;
};

class MinerControlHandler : public BaseMinerHandler {
public:
    using BaseMinerHandler::BaseMinerHandler;
    boost::asio::awaitable<bool> set_sleep() const;
    boost::asio::awaitable<bool> set_resume() const;
    boost::asio::awaitable<bool> set_reboot() const;
    boost::asio::awaitable<bool> set_led_indicator_on() const;
    boost::asio::awaitable<bool> set_led_indicator_off() const;
};

class MinerDevice {
public:
    MinerDevice(std::string ip, std::optional<std::string> password = std::nullopt,
                MinerDeviceSettings settings = {});

    const std::string& ip() const { return ping_.ip(); }

    // True when one echo reply came back.
    boost::asio::awaitable<bool> ping() const { return ping_.ping(); }
    // The record with its preliminary status.
    boost::asio::awaitable<models::MinerDataModel> get_data() const { return data_.get_data(); }
    // True if the miner reports sleep after the wait.
    boost::asio::awaitable<bool> set_sleep() const { return control_.set_sleep(); }
    // True if the miner no longer reports sleep after the wait.
    boost::asio::awaitable<bool> set_resume() const { return control_.set_resume(); }
    boost::asio::awaitable<bool> set_reboot() const { return control_.set_reboot(); }
    boost::asio::awaitable<bool> set_led_indicator_on() const { return control_.set_led_indicator_on(); }
    boost::asio::awaitable<bool> set_led_indicator_off() const { return control_.set_led_indicator_off(); }

private:
    MinerPingHandler ping_;
    MinerDataHandler data_;
    MinerControlHandler control_;
};

}  // namespace kelvan::miners

// MinerDevice end to end against kelvan-minersim processes on loopback addresses, with
// every wait and time limit shortened.
#include "miners/miner_device.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "miners/miner_errors.hpp"
#include "miners/nft_silence.hpp"
#include "miners/run_awaitable.hpp"
#include "models/errors.hpp"
#include "support/services.hpp"

namespace kelvan::miners {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using models::MinerDataModel;
using models::MinerStatus;

// Drives MinerDevice end to end against kelvan-minersim: this helper wraps the given miner objects
// in a {"miners": [...]} scenario, Simulator writes it and starts the simulator on free ports,
// then waits for its ready file before a test reads or controls a miner through MinerDevice.
// Results are checked against the simulator's state file. run and call give each coroutine a fresh
// io_context and block until it finishes or throws, and failure_of turns a thrown error into its
// text after checking its type. Ping tests use the real ICMP pinger, NftSilence to drop echo on a
// range, and a forked unprivileged child for the permission case.
nlohmann::json miners(std::initializer_list<nlohmann::json> list) {
    return nlohmann::json{{"miners", nlohmann::json::array_t(list)}};
}

// One simulator process serving the miners of `scenario` on its own pair of free ports.
class Simulator {
public:
    // The steps run in order: the scenario file must exist before the simulator is started with
    // its path, and the constructor returns only once the ready file appears, so no test connects
    // before the simulator serves; if it never gets ready the constructor throws after about 10 s.
    explicit Simulator(const nlohmann::json& scenario) : rpc_port_(test::free_port()), web_port_(test::free_port()) {
        test::write_file(dir_.path() / "scenario.json", scenario.dump());
        // process_ is optional so it is created only after the scenario file is written; being
        // declared after dir_, it is destroyed before the temporary directory.
        process_.emplace(std::vector<std::string>{
            KELVAN_MINERSIM_PATH, "--scenario", (dir_.path() / "scenario.json").string(), "--rpc-port",
            std::to_string(rpc_port_), "--web-port", std::to_string(web_port_), "--state-file", state_path().string(),
            "--ready-file", (dir_.path() / "ready").string()});
        if (!wait_until([&] { return std::filesystem::exists(dir_.path() / "ready"); }))
            throw std::runtime_error("kelvan-minersim did not get ready");
    }

    // Short limits keep failing tests quick; with retries = 2 a failing get_data reports 2
    // attempts, as the no-miner test expects, and both client ports point at this simulator.
    MinerDeviceSettings settings() const {
        MinerDeviceSettings s;
        s.timeout = 2s;
        s.retries = 2;
        s.delay = 20ms;
        s.sleep_check_wait = 50ms;
        s.reboot_wait = 10ms;
        s.client.rpc_port = rpc_port_;
        s.client.web_port = web_port_;
        s.client.lookup_timeout = 2000ms;
        s.client.control_timeout = 5000ms;
        return s;
    }

    // The simulator's own view of a miner, as written to its state file.
    nlohmann::json state(const std::string& ip) const {
        // Returns null for an empty, unparsable or miner-less file, so a polling caller sees a
        // half-written state file as not ready yet instead of throwing.
        const auto text = test::read_file(state_path());
        if (text.empty()) return nullptr;
        const auto doc = nlohmann::json::parse(text, nullptr, false);
        if (doc.is_discarded() || !doc.contains("miners") || !doc["miners"].contains(ip)) return nullptr;
        return doc["miners"][ip];
    }

    // Waits (bounded) until the simulator reports `key` == `value` for the miner.
    bool state_becomes(const std::string& ip, const std::string& key, const nlohmann::json& value) const {
        return wait_until([&] {
            const auto s = state(ip);
            // is_object is checked first because state returns null while the file is missing or
            // partial.
            return s.is_object() && s.contains(key) && s[key] == value;
        });
    }

private:
    // Polls every 20 ms for at most 500 tries, about 10 s, returning true at the first success and
    // false when time runs out.
    static bool wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::filesystem::path state_path() const { return dir_.path() / "state.json"; }

    // Holds scenario.json, state.json and the ready file; declared first so it is destroyed last,
    // after process_.
    test::TempDir dir_;
    unsigned short rpc_port_;
    unsigned short web_port_;
    std::optional<test::ChildProcess> process_;
};

// Each call builds a fresh io_context and gives the coroutine factory to run_on, which returns the
// T or lets the coroutine's exception through, as the failure tests rely on.
template <class T>
T run(std::function<asio::awaitable<T>()> make) {
    asio::io_context io;
    return test::run_on<T>(io, make);
}

MinerDataModel get_data(const MinerDevice& device) {
    return run<MinerDataModel>([&] { return device.get_data(); });
}
// Takes a pointer to a const member coroutine, so one helper covers every control operation and
// ping.
bool call(const MinerDevice& device, asio::awaitable<bool> (MinerDevice::*op)() const) {
    return run<bool>([&] { return (device.*op)(); });
}

// Runs `op` and returns the failure's text, checking its kind.
template <class Kind>
std::string failure_of(const MinerDevice& device, asio::awaitable<bool> (MinerDevice::*op)() const) {
    // Three outcomes: the expected Kind returns its text, any other std::exception records a test
    // failure and returns empty, and a normal return records "no failure". Kind is caught first,
    // so it wins over the generic handler.
    try {
        call(device, op);
    } catch (const Kind& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong failure kind: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// rfind starting at 0 can only match at the start, so this is a prefix test; rfind("ab", 0) on
// "abc" gives 0, on "cab" npos.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

struct FirmwareCase {
    const char* firmware;
    const char* ip;
    const char* device_firmware;  // DeviceInfo.firmware as the library names it (the miner program for generic)
};

void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.firmware << " at " << c.ip; }

class MinerDeviceFirmware : public ::testing::TestWithParam<FirmwareCase> {};

// Every firmware must yield its library firmware name, three hashboards, the configured pool, a
// positive hashrate and STABLE status; only generic is excused from having a MAC.
TEST_P(MinerDeviceFirmware, GetDataMapsTheReadingWithAPreliminaryStatus) {
    const auto& c = GetParam();
    Simulator sim(miners({{{"ip", c.ip},
                      {"firmware", c.firmware},
                      {"hostname", "sim-host"},
                      {"pools", {{{"url", "stratum+tcp://127.0.5.1:3333"}, {"user", "farm.w1"}, {"pass", "x"}}}}}}));
    MinerDevice device(c.ip, std::nullopt, sim.settings());
    const MinerDataModel r = get_data(device);
    EXPECT_EQ(r.ip, c.ip);
    EXPECT_EQ(r.device_info.firmware, c.device_firmware);
    EXPECT_TRUE(r.device_info.model.has_value());
    if (std::string(c.firmware) != "generic") {
        EXPECT_TRUE(r.mac.has_value() && !r.mac->empty());
    }
    EXPECT_EQ(r.hashboards.size(), 3u);
    EXPECT_FALSE(r.fans.empty());
    ASSERT_FALSE(r.pools.empty());
    EXPECT_EQ(r.pools[0].url, "stratum+tcp://127.0.5.1:3333");
    EXPECT_EQ(r.pools[0].user, "farm.w1");
    ASSERT_TRUE(r.hashrate.has_value());
    EXPECT_GT(*r.hashrate, 0.0);
    EXPECT_TRUE(r.timestamp.has_value());
    EXPECT_EQ(r.status, MinerStatus::STABLE);
}

// A miner started asleep must be both flagged is_sleep and given SLEEP status.
TEST_P(MinerDeviceFirmware, SleepingMinerIsPreliminarySleep) {
    const auto& c = GetParam();
    if (std::string(c.firmware) == "generic") GTEST_SKIP() << "generic miners have no sleep";
    Simulator sim(miners({{{"ip", c.ip}, {"firmware", c.firmware}, {"sleep", true}}}));
    MinerDevice device(c.ip, std::nullopt, sim.settings());
    const MinerDataModel r = get_data(device);
    EXPECT_EQ(r.is_sleep, true);
    EXPECT_EQ(r.status, MinerStatus::SLEEP);
}

TEST_P(MinerDeviceFirmware, ControlOperationsReachTheMiner) {
    const auto& c = GetParam();
    if (std::string(c.firmware) == "generic") GTEST_SKIP() << "generic miners have no control";
    Simulator sim(miners({{{"ip", c.ip}, {"firmware", c.firmware}, {"password", "s3cret"},
                                {"faults", {{"reboot_silence_s", 1}}}}}));
    MinerDevice device(c.ip, "s3cret", sim.settings());

    // Each call is followed by state_becomes because the simulator's state is the proof that the
    // miner acted; the get_data checks confirm the device reads the change back.
    EXPECT_TRUE(call(device, &MinerDevice::set_sleep));
    EXPECT_TRUE(sim.state_becomes(c.ip, "sleep", true));
    EXPECT_EQ(get_data(device).status, MinerStatus::SLEEP);

    EXPECT_TRUE(call(device, &MinerDevice::set_resume));
    EXPECT_TRUE(sim.state_becomes(c.ip, "sleep", false));

    EXPECT_TRUE(call(device, &MinerDevice::set_led_indicator_on));
    EXPECT_TRUE(sim.state_becomes(c.ip, "led", true));
    EXPECT_EQ(get_data(device).fault_light, true);
    EXPECT_TRUE(call(device, &MinerDevice::set_led_indicator_off));
    EXPECT_TRUE(sim.state_becomes(c.ip, "led", false));

    // Reboot comes last and is checked only through the simulator's reboot counter.
    EXPECT_TRUE(call(device, &MinerDevice::set_reboot));
    EXPECT_TRUE(sim.state_becomes(c.ip, "reboots", 1));
}

TEST_P(MinerDeviceFirmware, WrongPasswordFailsTheControlOperationsWithTheirTexts) {
    const auto& c = GetParam();
    if (std::string(c.firmware) == "generic") GTEST_SKIP() << "generic miners have no control";
    {
        // With a wrong password each operation throws its own kind and text prefix: sleep and
        // resume MinerAccessError, reboot and LED MinerOperationError; the state checks then prove
        // nothing changed on the miner.
        Simulator sim(miners({{{"ip", c.ip}, {"firmware", c.firmware}, {"password", "s3cret"}}}));
        MinerDevice device(c.ip, "wrong", sim.settings());
        EXPECT_TRUE(starts_with(failure_of<MinerAccessError>(device, &MinerDevice::set_sleep),
                                "Ошибка перевода устройства в сон: "));
        EXPECT_TRUE(starts_with(failure_of<MinerOperationError>(device, &MinerDevice::set_reboot),
                                "Ошибка при перезагрузке майнера: "));
        EXPECT_TRUE(starts_with(failure_of<MinerOperationError>(device, &MinerDevice::set_led_indicator_on),
                                "Ошибка при включении индикатора майнера: "));
        const auto s = sim.state(c.ip);
        ASSERT_TRUE(s.is_object());
        EXPECT_EQ(s["sleep"], false);
        EXPECT_EQ(s["led"], false);
        EXPECT_EQ(s["reboots"], 0);
    }
    {
        // Asleep with the LED lit, so that resuming and switching the LED off must act.
        Simulator sim(miners(
            {{{"ip", c.ip}, {"firmware", c.firmware}, {"password", "s3cret"}, {"sleep", true}, {"led", true}}}));
        MinerDevice device(c.ip, "wrong", sim.settings());
        EXPECT_TRUE(starts_with(failure_of<MinerAccessError>(device, &MinerDevice::set_resume),
                                "Ошибка возобновления работы: "));
        EXPECT_TRUE(starts_with(failure_of<MinerOperationError>(device, &MinerDevice::set_led_indicator_off),
                                "Ошибка при выключении индикатора майнера: "));
        const auto s = sim.state(c.ip);
        ASSERT_TRUE(s.is_object());
        EXPECT_EQ(s["sleep"], true);
        EXPECT_EQ(s["led"], true);
    }
}

// The name generator makes test names end in /stock, /vnish or /generic; each case has its own
// loopback IP.
INSTANTIATE_TEST_SUITE_P(Firmwares, MinerDeviceFirmware,
                         ::testing::Values(FirmwareCase{"stock", "127.0.10.11", "Stock"},
                                           FirmwareCase{"vnish", "127.0.10.12", "VNish"},
                                           FirmwareCase{"generic", "127.0.10.13", "cgminer"}),
                         [](const auto& info) { return std::string(info.param.firmware); });

// A failure text reported by a vnish miner must land in errors and turn the status to ERROR.
TEST(MinerDevice, ReportedFaultsMakeThePreliminaryStatusError) {
    Simulator sim(miners({{{"ip", "127.0.10.21"},
                      {"firmware", "vnish"},
                      {"faults", {{"vnish_failure", "chain 1 overheated"}}}}}));
    MinerDevice device("127.0.10.21", std::nullopt, sim.settings());
    const MinerDataModel r = get_data(device);
    EXPECT_FALSE(r.errors.empty());
    EXPECT_EQ(r.status, MinerStatus::ERROR);
}

TEST(MinerDevice, LowHashrateMakesThePreliminaryStatusWarning) {
    // All three boards at 0.7 of their rate bring percent_expected_hashrate below 80, which must
    // give WARNING rather than STABLE.
    Simulator sim(miners({{{"ip", "127.0.10.22"},
                      {"firmware", "stock"},
                      {"boards", {{{"hashrate_ratio", 0.7}}, {{"hashrate_ratio", 0.7}}, {{"hashrate_ratio", 0.7}}}}}}));
    MinerDevice device("127.0.10.22", std::nullopt, sim.settings());
    const MinerDataModel r = get_data(device);
    ASSERT_TRUE(r.percent_expected_hashrate.has_value());
    EXPECT_LT(*r.percent_expected_hashrate, 80.0);
    EXPECT_EQ(r.status, MinerStatus::WARNING);
}

// Three devices share one settings copy and one io_context; the third has no password and must not
// pick up another device's, which its own LED change proves.
TEST(MinerDevice, EachMinerUsesItsOwnPasswordConcurrently) {
    Simulator sim(miners({{{"ip", "127.0.10.31"}, {"firmware", "stock"}, {"password", "alpha"}},
                     {{"ip", "127.0.10.32"}, {"firmware", "stock"}, {"password", "beta"}},
                     {{"ip", "127.0.10.33"}, {"firmware", "vnish"}}}));
    const auto settings = sim.settings();
    MinerDevice a("127.0.10.31", "alpha", settings);
    MinerDevice b("127.0.10.32", "beta", settings);
    MinerDevice c("127.0.10.33", std::nullopt, settings);  // must not inherit "alpha" or "beta"
    asio::io_context io;
    std::vector<std::string> failures;
    int done = 0;
    for (const MinerDevice* device : {&a, &b, &c}) {
        // A completion handler instead of detached so each outcome is counted and a failure's text
        // kept.
        asio::co_spawn(io, device->set_led_indicator_on(), [&](std::exception_ptr e, bool) {
            ++done;
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failures.push_back(ex.what());
            }
        });
    }
    // run returns once all three coroutines have finished, so done must be 3.
    io.run();
    EXPECT_EQ(done, 3);
    // gtest builds the message only when the check fails, so front() is read only when failures
    // has an element.
    EXPECT_TRUE(failures.empty()) << failures.front();
    for (const char* ip : {"127.0.10.31", "127.0.10.32", "127.0.10.33"}) EXPECT_TRUE(sim.state_becomes(ip, "led", true));
}

// With retries = 2 the text counts 2 attempts and ends with the connection failure for the address
// nobody serves.
TEST(MinerDevice, NoMinerAtTheAddressFailsGetDataAfterAllAttempts) {
    Simulator sim(miners({{{"ip", "127.0.10.41"}, {"firmware", "stock"}}}));
    // Nothing listens at .42 on the simulator's ports.
    MinerDevice device("127.0.10.42", std::nullopt, sim.settings());
    try {
        get_data(device);
        FAIL() << "no failure";
    } catch (const models::MinerDataError& e) {
        EXPECT_STREQ(e.what(),
                     "Ошибка при опросе майнера после 2 попыток. Последняя ошибка: "
                     "Не удалось подключиться к майнеру по IP: 127.0.10.42");
    }
}

TEST(MinerDevice, SilentMinerFailsGetDataWithTheLookupText) {
    Simulator sim(miners({{{"ip", "127.0.10.43"}, {"firmware", "stock"},
                                {"faults", {{"rpc", "silent"}, {"web", "silent"}}}}}));
    auto settings = sim.settings();
    // A silent miner times out rather than refusing; the 300 ms lookup_timeout keeps three
    // attempts short, and the text is the same connection failure with 3 attempts.
    settings.retries = 3;
    settings.client.lookup_timeout = 300ms;
    MinerDevice device("127.0.10.43", std::nullopt, settings);
    try {
        get_data(device);
        FAIL() << "no failure";
    } catch (const models::MinerDataError& e) {
        EXPECT_STREQ(e.what(),
                     "Ошибка при опросе майнера после 3 попыток. Последняя ошибка: "
                     "Не удалось подключиться к майнеру по IP: 127.0.10.43");
    }
}

// With no miner at the address each control operation throws MinerAccessError whose whole text is
// the lookup failure, with no operation prefix.
TEST(MinerDevice, ControlOperationWithoutAMinerIsAGeneralFailureOfTheLookup) {
    Simulator sim(miners({{{"ip", "127.0.10.51"}, {"firmware", "stock"}}}));
    MinerDevice device("127.0.10.52", "root", sim.settings());
    const std::string lookup = "Не удалось подключиться к майнеру по IP: 127.0.10.52";
    EXPECT_EQ(failure_of<MinerAccessError>(device, &MinerDevice::set_reboot), lookup);
    EXPECT_EQ(failure_of<MinerAccessError>(device, &MinerDevice::set_led_indicator_on), lookup);
    EXPECT_EQ(failure_of<MinerAccessError>(device, &MinerDevice::set_sleep), lookup);
}

// A generic miner answers but has no control, so the prefixed texts appear: sleep as an access
// error, reboot as an operation error.
TEST(MinerDevice, GenericMinerRefusesControlWithTheOperationTexts) {
    Simulator sim(miners({{{"ip", "127.0.10.53"}, {"firmware", "generic"}}}));
    MinerDevice device("127.0.10.53", std::nullopt, sim.settings());
    EXPECT_TRUE(starts_with(failure_of<MinerAccessError>(device, &MinerDevice::set_sleep),
                            "Ошибка перевода устройства в сон: "));
    EXPECT_TRUE(starts_with(failure_of<MinerOperationError>(device, &MinerDevice::set_reboot),
                            "Ошибка при перезагрузке майнера: "));
}

TEST(MinerDevice, PingAnswersOnLoopback) {
    MinerDeviceSettings settings;
    settings.timeout = 2s;
    MinerDevice device("127.0.0.1", std::nullopt, settings);
    EXPECT_TRUE(call(device, &MinerDevice::ping));
}

// Fifty devices share one IcmpPinger on the same io_context; all must be answered, since loopback
// answers echo for each 127.x address.
TEST(MinerDevice, PingSharesTheProcessPinger) {
    asio::io_context io;
    miner_client::IcmpPinger pinger(io.get_executor());
    MinerDeviceSettings settings;
    settings.timeout = 2s;
    settings.pinger = &pinger;
    std::vector<MinerDevice> devices;
    for (int host = 1; host <= 50; ++host) devices.emplace_back("127.0.12." + std::to_string(host), std::nullopt, settings);
    int answered = 0;
    for (const auto& d : devices)
        asio::co_spawn(io, d.ping(), [&](std::exception_ptr e, bool ok) { answered += (!e && ok); });
    io.run();
    EXPECT_EQ(answered, 50);
}

TEST(MinerDevice, SilentAddressFailsPingAfterAllAttempts) {
    // Echo to the range is dropped for this test only; with 2 retries of 200 ms the failure must
    // name 2 attempts and keep the pinger's no-echo-reply text.
    test::NftSilence silence("127.0.6.0/24");
    MinerDeviceSettings settings;
    settings.timeout = 200ms;
    settings.retries = 2;
    settings.delay = 10ms;
    MinerDevice device("127.0.6.7", std::nullopt, settings);
    try {
        call(device, &MinerDevice::ping);
        FAIL() << "no failure";
    } catch (const models::PingFailureError& e) {
        EXPECT_TRUE(starts_with(e.what(), "Пинг 127.0.6.7 не удался после 2 попыток. Последняя ошибка: ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("no echo reply"), std::string::npos) << e.what();
    }
}

TEST(MinerDevice, PingWithoutPrivilegeFailsAtOnceWithThePermissionText) {
    // Forks so only the child drops its rights; the parent stays privileged and acts as a
    // watchdog.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes: 3 rights not dropped, 0 right kind and text, 1 right kind but other text, 2
        // another error, 4 no error at all.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        MinerDeviceSettings settings;
        settings.timeout = 100ms;
        settings.retries = 3;
        settings.delay = 24h;  // a further attempt would hang the child past the parent's watchdog
        MinerDevice device("127.0.0.1", std::nullopt, settings);
        try {
            call(device, &MinerDevice::ping);
        } catch (const IcmpPermissionError& e) {
            ::_exit(std::string(e.what()) ==
                            "Недостаточно прав для отправки ICMP-пакетов. Запустите скрипт с правами администратора."
                        ? 0
                        : 1);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(4);
    }
    int status = 0;
    pid_t waited = 0;
    // Polls for about 10 s; with a 24 h delay only a ping that gives up at once after the
    // permission failure can finish in that time.
    for (int i = 0; i < 500 && waited == 0; ++i) {
        waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == 0) std::this_thread::sleep_for(20ms);
    }
    // The hung child is killed and reaped so it does not outlive the test.
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the ping retried after a permission failure";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvan::miners

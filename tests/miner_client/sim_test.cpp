// The client against kelvan-minersim: each test starts its own simulator with its own
// scenario on its own loopback addresses and free ports.
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "miner_client/miner_client.hpp"
#include "support/services.hpp"

namespace kelvan::miner_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
using test::TempDir;

// Prefers the simulator built beside the tests. KELVAN_MINERSIM_PATH, when defined, is used only
// if that build is absent.
std::string minersim_path() {
    const auto in_build = test::build_dir() / "tools/minersim/kelvan-minersim";
#ifdef KELVAN_MINERSIM_PATH
    if (!std::filesystem::exists(in_build)) return KELVAN_MINERSIM_PATH;
#endif
    return in_build.string();
}

// Runs one coroutine to its end on a private io_context (exceptions rethrown here).
template <typename T>
T run(boost::asio::awaitable<T> task) {
    // Each call gets a fresh io_context, so io.run() returns once the single coroutine finishes.
    // fut.get() then rethrows whatever the coroutine threw.
    boost::asio::io_context io;
    // Wrapped in an optional: co_spawn wants a default-constructible result type.
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(task); },
        boost::asio::use_future);
    io.run();
    // If get() returns without throwing, the optional holds the coroutine's result, so it is
    // dereferenced directly.
    return std::move(*fut.get());
}

// The void overload needs no optional wrapper; here get() only rethrows a failure.
void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    fut.get();
}

// Starts one simulator process with its own temp directory, scenario file, ports, state file and
// log, and blocks until the process signals that it is ready.
class Simulator {
public:
    explicit Simulator(const json& scenario)
        : rpc_port_(test::free_port()), web_port_(test::free_port()) {
        test::write_file(dir_.path() / "scenario.json", scenario.dump());
        ChildProcess::Options opts;
        opts.stderr_file = dir_.path() / "sim.log";
        // The simulator is given a ready-file path, and the loop below waits for that file to
        // appear.
        process_.emplace(std::vector<std::string>{minersim_path(),
                                                  "--scenario", (dir_.path() / "scenario.json").string(),
                                                  "--rpc-port", std::to_string(rpc_port_), "--web-port",
                                                  std::to_string(web_port_), "--state-file", state_path().string(),
                                                  "--ready-file", (dir_.path() / "ready").string()},
                         opts);
        // Polls every 20 ms for at most 20 seconds, and stops early if the process has already
        // exited.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(dir_.path() / "ready") && std::chrono::steady_clock::now() < until) {
            if (!process_->running()) break;
            std::this_thread::sleep_for(20ms);
        }
        // If there is still no ready file, start-up failed or timed out, and the simulator's log
        // goes into the exception.
        if (!std::filesystem::exists(dir_.path() / "ready")) {
            throw std::runtime_error("simulator did not start: " + test::read_file(dir_.path() / "sim.log"));
        }
    }

    // Five-second limits stop a hung exchange from stalling a test for long.
    ClientOptions options() const {
        ClientOptions o;
        o.rpc_port = rpc_port_;
        o.web_port = web_port_;
        o.lookup_timeout = 5s;
        o.read_timeout = 5s;
        o.control_timeout = 5s;
        return o;
    }

    std::filesystem::path state_path() const { return dir_.path() / "state.json"; }

    // The simulator's own record of a miner, after it has flushed its pending changes.
    json state(const std::string& ip) {
        // The pause gives the simulator time to write its pending changes. Parsing with exceptions
        // off turns an unreadable or half-written file into an empty object instead of a throw.
        std::this_thread::sleep_for(100ms);
        auto j = json::parse(test::read_file(state_path()), nullptr, false);
        if (j.is_discarded()) return json::object();
        // The state file keys each miner's record by address under "miners".
        return j["miners"][ip];
    }

private:
    TempDir dir_;
    unsigned short rpc_port_;
    unsigned short web_port_;
    // Kept optional so the process can be started in the constructor body, after the scenario file
    // is written.
    std::optional<ChildProcess> process_;
};

// Throws instead of returning an empty result, so callers can use the miner directly.
Miner lookup(const Simulator& sim, const std::string& ip, std::optional<std::string> password = {}) {
    auto m = run(get_miner(ip, sim.options(), password));
    if (!m) throw std::runtime_error("no miner found at " + ip);
    return *m;
}

// Runs f and returns the kind of the MinerError it throws. Other exceptions pass through. If
// nothing is thrown, the test fails, and invalid is returned only to satisfy the return type.
ErrorKind kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const MinerError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no MinerError thrown";
    return ErrorKind::invalid;
}

TEST(MinerSim, StockLookupAndFullRead) {
    // The third board has zero chips, so it should read as missing.
    Simulator sim(json{{"miners",
                        {{{"ip", "127.0.5.11"}, {"firmware", "stock"}, {"model", "Antminer S19 Pro"},
                          {"password", "s3cret"}, {"hostname", "rig-11"}, {"hashrate", 110000}, {"power", 3250},
                          {"boards", {{{"chips", 114}}, {{"chips", 114}}, {{"chips", 0}}}},
                          {"fans", {6000, 6100, 6200, 6300}},
                          {"pools", {{{"url", "stratum+tcp://pool.invalid:3333"}, {"user", "acct.11"}, {"pass", "x"}}}},
                          {"faults", {{"status", {{{"type", "temp"}, {"status", "e"}, {"msg", "Too hot"}}}}}}}}}});
    Miner m = lookup(sim, "127.0.5.11", "s3cret");
    EXPECT_EQ(m.firmware(), Firmware::stock);
    EXPECT_EQ(m.identity().make, "Antminer");
    EXPECT_EQ(m.identity().model, "Antminer S19 Pro");
    MinerReading r = run(m.read());
    // The expected MAC carries the address's octets in hex: 7F, 00, 05 and 0B for 127.0.5.11.
    EXPECT_EQ(r.mac, "02:00:7F:00:05:0B");
    EXPECT_EQ(r.hostname, "rig-11");
    EXPECT_TRUE(r.serial_number);
    EXPECT_EQ(r.fw_ver, "FR-1.12(240101-S19)");
    ASSERT_TRUE(r.hashrate);
    // With one of three boards missing, about two thirds of the nominal 110000 remains.
    EXPECT_NEAR(*r.hashrate, 110000.0 * 2 / 3, 1.0);
    EXPECT_EQ(r.expected_hashrate, 110000.0);
    ASSERT_EQ(r.hashboards.size(), 3u);
    EXPECT_EQ(r.hashboards[0].chips, 114);
    EXPECT_TRUE(r.hashboards[2].missing);
    EXPECT_EQ(r.fans.size(), 4u);
    EXPECT_EQ(r.fans[3].speed, 6300);
    ASSERT_EQ(r.pools.size(), 1u);
    EXPECT_EQ(r.pools[0].user, "acct.11");
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->pool_groups.at(0).pools.at(0).url, "stratum+tcp://pool.invalid:3333");
    EXPECT_EQ(r.wattage, 3250);
    EXPECT_EQ(r.is_sleep, false);
    EXPECT_EQ(r.fault_light, false);
    // The single temp status item in the scenario's faults arrives as the only error.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].message, "Too hot");
    EXPECT_GT(r.timestamp, 0);
}

TEST(MinerSim, StockControlsChangeTheMiner) {
    Simulator sim(json{{"miners", {{{"ip", "127.0.5.12"}, {"firmware", "stock"}, {"password", "pw12"},
                                    {"faults", {{"reboot_silence_s", 2}}}}}}});
    Miner m = lookup(sim, "127.0.5.12", "pw12");
    EXPECT_FALSE(run(m.is_sleep()));
    run(m.stop_mining());
    EXPECT_TRUE(run(m.is_sleep()));
    // Work mode 1 in the simulator's record is sleep, the same value the conf parser maps to
    // sleep.
    EXPECT_EQ(sim.state("127.0.5.12")["work_mode"], 1);
    MinerReading asleep = run(m.read());
    EXPECT_EQ(asleep.config->mining_mode, "sleep");
    // A sleeping miner reports a hashrate of 0, not an absent value.
    EXPECT_EQ(asleep.hashrate, 0.0);
    run(m.resume_mining());
    EXPECT_FALSE(run(m.is_sleep()));
    run(m.fault_light_on());
    EXPECT_EQ(run(m.read()).fault_light, true);
    EXPECT_EQ(sim.state("127.0.5.12")["led"], true);
    run(m.fault_light_off());
    EXPECT_EQ(run(m.read()).fault_light, false);
    run(m.reboot());
    EXPECT_EQ(sim.state("127.0.5.12")["reboots"], 1);
    // While it restarts the miner answers nothing: the read ends at its own limit.
    EXPECT_EQ(kind_of([&] { run(m.read(300ms)); }), ErrorKind::timeout);
    // Waits past the two-second silence before reading again.
    std::this_thread::sleep_for(2200ms);
    MinerReading back = run(m.read());
    ASSERT_TRUE(back.uptime);
    // A small uptime shows that the miner really restarted.
    EXPECT_LT(*back.uptime, 60);
}

TEST(MinerSim, VnishLookupReadAndControls) {
    Simulator sim(json{{"miners", {{{"ip", "127.0.5.21"}, {"firmware", "vnish"}, {"model", "Antminer S19"},
                                    {"password", "vn21"}, {"hashrate", 95000}, {"power", 3100},
                                    {"faults", {{"reboot_silence_s", 1}}}}}}});
    Miner m = lookup(sim, "127.0.5.21", "vn21");
    EXPECT_EQ(m.firmware(), Firmware::vnish);
    EXPECT_EQ(m.identity().model, "Antminer S19");
    EXPECT_EQ(m.identity().firmware_version, "1.2.6");
    MinerReading r = run(m.read());
    EXPECT_NEAR(r.hashrate.value_or(0), 95000.0, 1.0);
    EXPECT_EQ(r.expected_hashrate, 95000.0);
    EXPECT_EQ(r.wattage, 3100);
    EXPECT_EQ(r.hashboards.size(), 3u);
    EXPECT_EQ(r.hashboards[0].chips, 114);
    EXPECT_EQ(r.pools.size(), 1u);
    EXPECT_TRUE(r.mac);
    EXPECT_EQ(r.is_sleep, false);

    run(m.stop_mining());
    EXPECT_TRUE(run(m.is_sleep()));
    EXPECT_EQ(sim.state("127.0.5.21")["miner_state"], "stopped");
    run(m.resume_mining());
    EXPECT_FALSE(run(m.is_sleep()));
    run(m.fault_light_on());
    run(m.fault_light_on());  // toggling endpoint: asking twice must not switch it back off
    EXPECT_EQ(run(m.read()).fault_light, true);
    run(m.fault_light_off());
    // The simulator's own record confirms that the light is off after on, on and off.
    EXPECT_EQ(sim.state("127.0.5.21")["led"], false);
    run(m.reboot());
    EXPECT_EQ(sim.state("127.0.5.21")["reboots"], 1);
}

TEST(MinerSim, DefaultPasswordsComeFromOptions) {
    Simulator sim(json{{"miners", {{{"ip", "127.0.5.31"}, {"firmware", "stock"}},  // factory root/root
                                   {{"ip", "127.0.5.32"}, {"firmware", "vnish"}},  // factory admin
                                   {{"ip", "127.0.5.33"}, {"firmware", "stock"}, {"password", "site"}}}}});
    // No password is passed here, so the client's defaults must open the factory stock miner.
    EXPECT_NO_THROW(run(lookup(sim, "127.0.5.31").stop_mining()));
    EXPECT_NO_THROW(run(lookup(sim, "127.0.5.32", std::string()).stop_mining()));  // empty counts as none
    // The site's password set as the default of this client, not carried by the miner object.
    ClientOptions o = sim.options();
    o.antminer_web_password = "site";
    auto m = run(get_miner("127.0.5.33", o));
    ASSERT_TRUE(m);
    EXPECT_NO_THROW(run(m->stop_mining()));
}

TEST(MinerSim, WrongPasswordIsAnAuthFailure) {
    Simulator sim(json{{"miners", {{{"ip", "127.0.5.41"}, {"firmware", "stock"}, {"password", "right"}},
                                   {{"ip", "127.0.5.42"}, {"firmware", "vnish"}, {"password", "right"}}}}});
    for (const char* ip : {"127.0.5.41", "127.0.5.42"}) {
        // The look-up succeeds even with the wrong password. The failure shows only when a call
        // needs the web login.
        Miner m = lookup(sim, ip, "wrong");
        EXPECT_EQ(kind_of([&] { run(m.stop_mining()); }), ErrorKind::auth) << ip;
        EXPECT_EQ(kind_of([&] { run(m.reboot()); }), ErrorKind::auth) << ip;
        EXPECT_EQ(kind_of([&] { run(m.fault_light_on()); }), ErrorKind::auth) << ip;
    }
    // A full read of the stock miner also hits the web login, so it too fails with auth.
    EXPECT_EQ(kind_of([&] { run(lookup(sim, "127.0.5.41", "wrong").read()); }), ErrorKind::auth);
    // The refused calls left the simulated miners unchanged.
    EXPECT_FALSE(sim.state("127.0.5.41")["sleep"].get<bool>());
    EXPECT_EQ(sim.state("127.0.5.42")["reboots"], 0);
}

TEST(MinerSim, GenericMinerReadsButRefusesControl) {
    Simulator sim(json{{"miners", {{{"ip", "127.0.5.51"}, {"firmware", "generic"}, {"model", "Avalon 1246"},
                                    {"hashrate", 90000}}}}});
    Miner m = lookup(sim, "127.0.5.51");
    EXPECT_EQ(m.firmware(), Firmware::generic);
    // This miner can be read but reports no control support.
    EXPECT_FALSE(m.supports_control());
    MinerReading r = run(m.read());
    EXPECT_NEAR(r.hashrate.value_or(0), 90000.0, 1.0);  // reported in MH/s, read in GH/s
    EXPECT_EQ(r.pools.size(), 1u);
    // Each control is tried on its own, and all five must fail with unsupported.
    for (auto op : std::vector<std::function<void()>>{[&] { run(m.stop_mining()); }, [&] { run(m.resume_mining()); },
                                                      [&] { run(m.reboot()); }, [&] { run(m.fault_light_on()); },
                                                      [&] { run(m.fault_light_off()); }}) {
        EXPECT_EQ(kind_of(op), ErrorKind::unsupported);
    }
}

TEST(MinerSim, NobodyThereIsNothing) {
    Simulator sim(json{{"miners", {{{"ip", "127.0.5.61"}, {"firmware", "stock"}}}}});
    ClientOptions o = sim.options();
    EXPECT_FALSE(run(get_miner("127.0.5.62", o)));  // refused on every port
    // Where get_miner gives nothing, find_miner reports the reason as an error kind.
    EXPECT_EQ(kind_of([&] { run(find_miner("127.0.5.62", o)); }), ErrorKind::refused);
    // Text that is not an address is rejected as invalid.
    EXPECT_EQ(kind_of([&] { run(get_miner("not-an-address", o)); }), ErrorKind::invalid);
}

// Faulty channels: the call fails with a clear kind, within its limit, and the client lives on.
TEST(MinerSim, FaultyRepliesFailTheAttempt) {
    // channel selects the rpc or web interface, and mode selects the kind of broken reply it
    // sends.
    struct Case {
        const char* ip;
        const char* firmware;
        const char* channel;
        const char* mode;
        ErrorKind expected;
    };
    const Case cases[] = {
        {"127.0.5.71", "generic", "rpc", "garbage", ErrorKind::protocol},
        {"127.0.5.72", "generic", "rpc", "truncated", ErrorKind::protocol},
        {"127.0.5.73", "generic", "rpc", "huge", ErrorKind::protocol},
        {"127.0.5.74", "generic", "rpc", "silent", ErrorKind::timeout},
        {"127.0.5.75", "generic", "rpc", "slow", ErrorKind::timeout},
        {"127.0.5.76", "stock", "web", "garbage", ErrorKind::protocol},
        {"127.0.5.77", "stock", "web", "truncated", ErrorKind::protocol},
        {"127.0.5.78", "stock", "web", "huge", ErrorKind::protocol},
        {"127.0.5.79", "stock", "web", "silent", ErrorKind::timeout},
        {"127.0.5.80", "vnish", "web", "huge", ErrorKind::protocol},
    };
    json miners = json::array();
    for (const auto& c : cases) {
        // slow_ms of 5000 makes the slow mode far longer than the 800 ms read limit used below.
        miners.push_back({{"ip", c.ip}, {"firmware", c.firmware}, {"faults", {{c.channel, c.mode}, {"slow_ms", 5000}}}});
    }
    Simulator sim(json{{"miners", miners}});
    for (const auto& c : cases) {
        MinerIdentity id;
        id.ip = c.ip;
        id.model = "Antminer S19 Pro";
        id.firmware = std::string(c.firmware) == "stock" ? Firmware::stock
                      : std::string(c.firmware) == "vnish" ? Firmware::vnish : Firmware::generic;
        // The miner is built straight from an identity, skipping the look-up, so the faulty
        // channel is met by read itself.
        Miner m(id, sim.options(), std::nullopt);
        try {
            run(m.read(800ms));
            ADD_FAILURE() << c.ip << " " << c.mode << ": read succeeded";
        } catch (const MinerError& e) {
            EXPECT_EQ(e.kind(), c.expected) << c.ip << " " << c.channel << "=" << c.mode << ": " << e.what();
            // The error text must name the miner's address.
            EXPECT_NE(std::string(e.what()).find(c.ip), std::string::npos) << e.what();
        }
    }
    // A silent miner is no miner for the look-up either, and the look-up keeps its limit.
    ClientOptions o = sim.options();
    o.lookup_timeout = 500ms;
    EXPECT_FALSE(run(get_miner("127.0.5.74", o)));
}

TEST(MinerSim, QuirkyButValidRepliesAreRead) {
    // These flags turn on missing commas and numbers sent as strings, and turn off the NUL ending
    // and joined replies; the read must still succeed.
    Simulator sim(json{{"miners", {{{"ip", "127.0.5.91"}, {"firmware", "stock"},
                                    {"faults", {{"rpc_nul", false}, {"rpc_missing_comma", true},
                                                {"rpc_string_numbers", true}, {"rpc_joined", false}}}}}}});
    MinerReading r = run(lookup(sim, "127.0.5.91").read());
    EXPECT_NEAR(r.hashrate.value_or(0), 110000.0, 1.0);
    EXPECT_EQ(r.pools.size(), 1u);
}

TEST(MinerSim, ManyMinersEachWithItsOwnPassword) {
    constexpr int N = 500;
    Simulator sim(json{{"miners", {{{"ip", "127.0.6.1"}, {"count", N}, {"firmware", "stock"},
                                    {"password", "pw-{n}"}, {"hostname", "m-{n}"}}}}});
    // Maps a miner number to its address. For example, n=300 gives offset 300 and so 127.0.7.44.
    auto ip_of = [](int n) {  // n from 1; consecutive addresses from 127.0.6.1
        const int offset = n - 1 + 1;
        return "127.0." + std::to_string(6 + offset / 256) + "." + std::to_string(offset % 256);
    };
    // All 500 look-ups and reads run as overlapping coroutines on this one io_context, so failures
    // is only touched from the thread running io.run.
    boost::asio::io_context io;
    std::atomic<int> ok{0};
    std::vector<std::string> failures;
    const ClientOptions o = [&] {
        ClientOptions x = sim.options();
        // Generous limits, since 500 exchanges share one thread and one simulator.
        x.lookup_timeout = 60s;
        x.read_timeout = 60s;
        return x;
    }();
    for (int n = 1; n <= N; ++n) {
        boost::asio::co_spawn(
            io,
            [&, n]() -> boost::asio::awaitable<void> {
                try {
                    auto m = co_await get_miner(ip_of(n), o, "pw-" + std::to_string(n));
                    if (!m) throw std::runtime_error("not found");
                    MinerReading r = co_await m->read();
                    // The hostname check proves that each address and password reached the
                    // intended simulated miner.
                    if (r.hostname != "m-" + std::to_string(n)) throw std::runtime_error("wrong miner answered");
                    ++ok;
                } catch (const std::exception& e) {
                    failures.push_back(ip_of(n) + ": " + e.what());
                }
            },
            boost::asio::detached);
    }
    io.run();
    // On a shortfall, the first failure is printed to explain it.
    EXPECT_EQ(ok.load(), N) << (failures.empty() ? "" : failures.front());
    // And a neighbour's password is not good for this miner.
    EXPECT_EQ(kind_of([&] { run(lookup(sim, ip_of(7), "pw-8").read()); }), ErrorKind::auth);
}

TEST(MinerSim, RefusesAddressesOutsideLoopback) {
    TempDir dir;
    // Refused in turn: an address outside loopback, a host name and an incomplete address.
    for (const char* ip : {"0.0.0.0", "localhost", "127.0.0"}) {
        test::write_file(dir.path() / "s.json", json{{"miners", {{{"ip", ip}}}}}.dump());
        ChildProcess::Options opts;
        opts.stderr_file = dir.path() / "err.log";
        ChildProcess p({minersim_path(), "--scenario",
                        (dir.path() / "s.json").string(), "--rpc-port", std::to_string(test::free_port())},
                       opts);
        // Exit code 2, with a message naming the loopback range, is the expected refusal.
        EXPECT_EQ(p.wait(10s), 2) << ip;
        EXPECT_NE(test::read_file(dir.path() / "err.log").find("127.0.0.0/8"), std::string::npos) << ip;
    }
    // A range that would run past the end of loopback is refused as a whole.
    test::write_file(dir.path() / "s.json", json{{"miners", {{{"ip", "127.255.255.250"}, {"count", 10}}}}}.dump());
    ChildProcess p({minersim_path(), "--scenario",
                    (dir.path() / "s.json").string()});
    EXPECT_EQ(p.wait(10s), 2);
}

}  // namespace
}  // namespace kelvan::miner_client

// kelvan-minersim: serves many simulated ASIC miners from one process, each on its own
// loopback address, on the ports real firmware uses (or the ones given). See README.md.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <string>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "scenario.hpp"
#include "servers.hpp"
#include "sim_miner.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kelvan::minersim;

namespace {

void usage() {
    std::cout << "usage: kelvan-minersim --scenario FILE [--rpc-port N] [--web-port N]\n"
                 "                       [--state-file FILE] [--ready-file FILE]\n"
                 "Serves the miners of the scenario on their loopback addresses (127.0.0.0/8 only).\n"
                 "  --rpc-port N     CGMiner API port (default 4028)\n"
                 "  --web-port N     web interface port (default 80)\n"
                 "  --state-file F   JSON state of every miner, rewritten on each change and on SIGUSR1\n"
                 "  --ready-file F   written once every listener is bound\n";
}

// Raises the soft descriptor limit to the hard one, because every miner holds one or two listening
// sockets plus its connections. If setrlimit fails, the old limit simply stays.
void raise_fd_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Writes path.tmp and renames it over path, so a reader sees either the old or the new content,
// never a half-written file. Rename errors are ignored.
void write_atomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
}

// reuse_address lets a restarted simulator bind addresses still held in TIME_WAIT. Any failure
// throws boost::system::system_error, which main's binding loop catches.
tcp::acceptor bind_listener(asio::io_context& io, const std::string& ip, unsigned short port) {
    tcp::endpoint ep(asio::ip::make_address_v4(ip), port);
    tcp::acceptor acceptor(io);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    return acceptor;
}

}  // namespace

// Parses the flags, loads the scenario and binds every listener. It then writes the first state
// dump and the ready file, and runs all servers on one thread until SIGINT or SIGTERM.
int main(int argc, char** argv) {
    std::string scenario_path, state_file, ready_file;
    unsigned short rpc_port = 4028, web_port = 80;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument as the flag's value, or exits with status 2 when the
        // flag comes last.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "kelvan-minersim: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--scenario") scenario_path = next();
        else if (a == "--rpc-port") rpc_port = static_cast<unsigned short>(std::stoi(next()));
        else if (a == "--web-port") web_port = static_cast<unsigned short>(std::stoi(next()));
        else if (a == "--state-file") state_file = next();
        else if (a == "--ready-file") ready_file = next();
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "kelvan-minersim: unknown argument " << a << "\n";
            usage();
            return 2;
        }
    }
    if (scenario_path.empty()) {
        usage();
        return 2;
    }
    Scenario scenario;
    try {
        scenario = load_scenario(scenario_path);
    } catch (const std::exception& e) {
        std::cerr << "kelvan-minersim: " << e.what() << "\n";
        return 2;
    }
    raise_fd_limit();

    // With concurrency hint 1 and one run() call, every coroutine, timer and signal handler runs
    // on this thread. That is why the lambdas below share miners and dump_pending without locks.
    asio::io_context io(1);
    // State dumps are coalesced: a change schedules one write a moment later.
    std::list<SimMiner> miners;
    asio::steady_timer dump_timer(io);
    // True while a dump is scheduled; changes in that window are covered by the same write.
    bool dump_pending = false;
    auto dump_now = [&] {
        if (state_file.empty()) return;
        nlohmann::json all = nlohmann::json::object();
        for (const auto& m : miners) all[m.entry().ip] = m.state_json();
        write_atomically(state_file, nlohmann::json{{"miners", all}}.dump(1));
    };
    // Miners call this on each change. Ten changes within 20 ms start one timer and produce one
    // file write, which shows the state after all ten.
    auto on_change = [&] {
        if (state_file.empty() || dump_pending) return;
        dump_pending = true;
        dump_timer.expires_after(std::chrono::milliseconds(20));
        dump_timer.async_wait([&](boost::system::error_code) {
            dump_pending = false;
            dump_now();
        });
    };

    try {
        for (const auto& entry : scenario.miners) {
            // Checked once more right before binding: nothing outside loopback, ever.
            if (!is_loopback_v4(entry.ip)) throw std::runtime_error("refusing to bind " + entry.ip);
            // miners is a std::list, whose emplace_back never moves earlier elements, so the
            // reference taken from back() stays valid while more miners are added.
            miners.emplace_back(entry, on_change);
            SimMiner& m = miners.back();
            asio::co_spawn(io, serve_rpc(bind_listener(io, entry.ip, rpc_port), m), asio::detached);
            // Generic firmware gets only the RPC listener; every other kind also gets a web
            // listener on web_port.
            if (entry.firmware != FirmwareKind::generic) {
                asio::co_spawn(io, serve_web(bind_listener(io, entry.ip, web_port), m), asio::detached);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "kelvan-minersim: cannot listen: " << e.what() << "\n";
        return 1;
    }
    // Writes the full state once before serving, so the state file exists even if nothing ever
    // changes.
    dump_now();

    asio::signal_set stop_signals(io, SIGINT, SIGTERM);
    stop_signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
    asio::signal_set usr1(io, SIGUSR1);
    // A signal_set wait fires only once, so the handler re-arms itself after each dump. A
    // cancelled wait arrives with an error and ends the chain.
    std::function<void()> wait_usr1 = [&] {
        usr1.async_wait([&](boost::system::error_code ec, int) {
            if (ec) return;
            dump_now();
            wait_usr1();
        });
    };
    wait_usr1();

    // Written only after every listener is bound and the handlers are armed; it holds the miner
    // count.
    if (!ready_file.empty()) write_atomically(ready_file, std::to_string(miners.size()) + "\n");
    std::cerr << "kelvan-minersim: serving " << miners.size() << " miner(s), RPC port " << rpc_port << ", web port "
              << web_port << "\n";
    io.run();
    return 0;
}

// A helper program for the configuration tests that need their own processes:
//   config_test_worker writer <config path> <writer id> <cycles>
//       adds one subnet "127.<id>.<cycle>.0/24" per read-modify-write cycle; exit 1 when a save fails
//   config_test_worker secret
//       asks one secret question on the console (a terminal in the test) and prints
//       "got=<answer>" and whether terminal echo is on again
//   config_test_worker setup
//       runs the configuration initialisation without --auto on this process's standard
//       input and output; prints the failure to standard error and exits 3 when it fails
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "config/config_handler.hpp"
#include "config/config_initialize.hpp"
#include "config/init_config.hpp"

int main(int argc, char** argv) {
    using namespace kelvan::config;
    if (argc == 5 && std::strcmp(argv[1], "writer") == 0) {
        std::filesystem::path path = argv[2];
        int id = std::stoi(argv[3]);
        int cycles = std::stoi(argv[4]);
        for (int i = 0; i < cycles; ++i) {
            std::string ip = "127." + std::to_string(id) + "." + std::to_string(i) + ".0/24";
            if (!ConfigHandler::update(path, [&](ConfigHandler& h) { h.subnetworks.add_subnetwork(true, ip, std::nullopt); }))
                return 1;
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "secret") == 0) {
        InitConfig setup;
        std::string answer = setup.prompt_secret("Пароль: ");
        termios mode{};
        ::tcgetattr(STDIN_FILENO, &mode);
        std::cout << "got=" << answer << "\n" << "echo=" << ((mode.c_lflag & ECHO) != 0 ? "on" : "off") << std::endl;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "setup") == 0) {
        try {
            config_initialize(false);
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            return 3;
        }
    }
    std::cerr << "usage: config_test_worker writer <path> <id> <cycles> | secret | setup" << std::endl;
    return 2;
}

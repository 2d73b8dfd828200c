#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "config/config_handler.hpp"
#include "support/services.hpp"

namespace kelvan::config {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempHome;

// Two processes each run 50 read-modify-write cycles on one file while this process keeps
// reading it: the file lock must keep every change, and the atomic replacement must never
// show a reader a partly written document.
TEST(ConfigConcurrency, OverlappingWritersLoseNothingAndReadersSeeWholeDocuments) {
    TempHome home;
    constexpr int CYCLES = 50;
    ASSERT_TRUE(ConfigHandler().save_config());

    std::atomic<bool> writers_done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!writers_done.load()) {
            std::string text = test::read_file(home.config_path());
            Json document = Json::parse(text, nullptr, false);
            if (document.is_discarded() || !document.is_object() || !document.contains("modules")) ++torn;
            ++reads;
        }
    });

    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int id : {1, 2}) {
        ChildProcess::Options options;
        options.stderr_file = home.path() / ("writer" + std::to_string(id) + ".err");
        options.stdout_file = home.path() / ("writer" + std::to_string(id) + ".out");
        writers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{CONFIG_TEST_WORKER, "writer", home.config_path().string(), std::to_string(id),
                                     std::to_string(CYCLES)},
            options));
    }
    for (auto& w : writers) EXPECT_EQ(w->wait(std::chrono::seconds(120)), 0);
    writers_done = true;
    reader.join();

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    ConfigHandler final_state;
    const auto& subnets = final_state.subnetworks.subnetworks;
    ASSERT_EQ(subnets.size(), 2u * CYCLES);
    std::set<std::string> ips;
    std::set<std::int64_t> ids;
    for (const auto& s : subnets) {
        ips.insert(s.ip);
        ids.insert(s.id);
    }
    for (int id : {1, 2})
        for (int i = 0; i < CYCLES; ++i)
            EXPECT_TRUE(ips.count("127." + std::to_string(id) + "." + std::to_string(i) + ".0/24")) << id << "/" << i;
    EXPECT_EQ(ids.size(), 2u * CYCLES);  // next ids were drawn under the lock
}

}  // namespace
}  // namespace kelvan::config

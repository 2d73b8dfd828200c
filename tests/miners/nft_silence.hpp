#pragma once
// Makes a loopback range silent to ICMP echo for the lifetime of the object: the kernel
// answers echo to every 127.x.y.z, so a test that needs a miner that does not answer drops
// the requests with an nftables table of its own, unique to this process and object, and
// deletes the table again on destruction.
#include <atomic>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "support/services.hpp"

namespace kelvan::test {

class NftSilence {
public:
    explicit NftSilence(const std::string& cidr) {
        static std::atomic<int> counter{0};
        table_ = "kelvan_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        write_file(dir_.path() / "rules.nft",
                   "table inet " + table_ + " {\n  chain input {\n    type filter hook input priority 0;\n" +
                       "    ip daddr " + cidr + " icmp type echo-request drop\n  }\n}\n");
        if (run({"nft", "-f", (dir_.path() / "rules.nft").string()}) != 0)
            throw std::runtime_error("nft could not install table " + table_);
    }
    ~NftSilence() { run({"nft", "delete", "table", "inet", table_}); }
    NftSilence(const NftSilence&) = delete;
    NftSilence& operator=(const NftSilence&) = delete;

private:
    static int run(std::vector<std::string> argv) {
        ChildProcess child(std::move(argv));
        auto status = child.wait(std::chrono::seconds(10));
        return status.value_or(-1);
    }

    TempDir dir_;
    std::string table_;
};

}  // namespace kelvan::test

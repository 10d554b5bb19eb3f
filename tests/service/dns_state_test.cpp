// The DNS layer's state in the service's data folder: a service that crashed after setting the
// tunnel's servers, on a machine that then rebooted (everything under /run gone), still has the
// original resolver file restored by the next service process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the helper in a process of its own; its wait status.
int run_helper(std::vector<std::string> args) {
    args.insert(args.begin(), DNS_STATE_HELPER);
    test_support::ChildProcess helper{test_support::Launch(args)};
    helper.close_input();
    const auto status = helper.wait();
    // What it says on failure shows in the test's output.
    if (status) std::cerr << helper.error_output();
    return status.value_or(-1);
}

class DnsState : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = folder_.path;
        run_ = root_ / "run";
        program_data_ = root_ / "ProgramData";
        resolv_ = root_ / "etc" / "resolv.conf";
        fs::create_directories(root_ / "etc");
        fs::create_directories(run_);
        std::ofstream(resolv_, std::ios::binary) << original_;
    }

    test_support::TempFolder folder_{"lk-dnsstate"};
    fs::path root_;
    fs::path run_;
    fs::path program_data_;
    fs::path resolv_;
    const std::string original_ = "# from DHCP\nnameserver 10.200.1.1\noptions timeout:1\n";
};

TEST_F(DnsState, a_fresh_process_after_a_crash_and_a_reboot_restores_the_original) {
    const int crashed = run_helper({"set", program_data_.string(), resolv_.string(), "1.1.1.1"});
    ASSERT_TRUE(WIFSIGNALED(crashed) && WTERMSIG(crashed) == SIGKILL) << "status " << crashed;
    ASSERT_NE(read(resolv_).find("nameserver 1.1.1.1"), std::string::npos) << read(resolv_);

    const fs::path state = program_data_ / "Larkspire" / "dns";
    EXPECT_EQ(read(state / "original"), original_) << "the original is kept with the service's data";
    // The reboot: whatever was under /run is gone; the data folder stays.
    fs::remove_all(run_);

    const int restored = run_helper({"clear", program_data_.string(), resolv_.string()});
    ASSERT_TRUE(WIFEXITED(restored) && WEXITSTATUS(restored) == 0) << "status " << restored;
    EXPECT_EQ(read(resolv_), original_);
    EXPECT_TRUE(fs::is_empty(state)) << "nothing of ours is left";
}

}  // namespace

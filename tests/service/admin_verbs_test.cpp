#include "service/admin_verbs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/fake_servicemgr.h"
#include "support/temp_folder.h"

namespace sm = platform::servicemgr;
using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::vector<std::string> ran;
    ipc::Result<> uninstall_result = ipc::Ok{};
    service::Verbs verbs() {
        return {[this]() -> ipc::Result<> {
                    ran.push_back("dispatcher");
                    return ipc::Ok{};
                },
                [this]() -> ipc::Result<> {
                    ran.push_back("install");
                    return ipc::Ok{};
                },
                [this]() -> ipc::Result<> {
                    ran.push_back("uninstall");
                    return uninstall_result;
                },
                [this]() -> ipc::Result<> {
                    ran.push_back("cleanup");
                    return ipc::Ok{};
                }};
    }
};

}  // namespace

TEST(Entry, first_argument_picks_the_verb) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ran;
        int exit;
        std::string err;
    };
    const Case cases[] = {
        {{"svc"}, {"dispatcher"}, 0, ""},
        {{"svc", "install", "extra"}, {"install"}, 0, ""},
        {{"svc", "uninstall"}, {"uninstall", "cleanup"}, 0, ""},
        {{"svc", "cleanup"}, {"cleanup"}, 0, ""},
        {{"svc", "Install"}, {}, 1, "unknown_admin_command: Perintah administrasi tidak dikenal: Install\n"},
        {{"svc", "-h"}, {}, 1, "unknown_admin_command: Perintah administrasi tidak dikenal: -h\n"},
        {{"svc", "--Help"}, {}, 1, "unknown_admin_command: Perintah administrasi tidak dikenal: --Help\n"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        std::ostringstream out, err;
        EXPECT_EQ(service::run_entry(c.args, rec.verbs(), out, err), c.exit);
        EXPECT_EQ(rec.ran, c.ran);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), c.err);
    }
}

TEST(Entry, help_and_version_answer_on_standard_output_and_run_nothing) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"svc", "--help"},
         "Usage: larkspire_vpn_service [install | uninstall | cleanup | --help | --version]"},
        {{"svc", "--help", "install"},
         "Usage: larkspire_vpn_service [install | uninstall | cleanup | --help | --version]"},
        {{"svc", "--version"}, "larkspire_vpn_service " LK_PROGRAM_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Recorder rec;
        std::ostringstream out, err;
        EXPECT_EQ(service::run_entry(c.args, rec.verbs(), out, err), 0);
        EXPECT_EQ(rec.ran, std::vector<std::string>{});
        EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.first_line);
        EXPECT_EQ(out.str().back(), '\n');
        EXPECT_EQ(err.str(), "");
    }
}

TEST(Entry, failed_uninstall_skips_the_cleanup) {
    Recorder rec;
    rec.uninstall_result =
        ipc::fail(ipc::service_error("windows_service_failed", "Access is denied. (0x80070005)"));
    std::ostringstream out, err;
    EXPECT_EQ(service::run_entry({"svc", "uninstall"}, rec.verbs(), out, err), 1);
    EXPECT_EQ(rec.ran, std::vector<std::string>{"uninstall"});
    EXPECT_EQ(err.str(), "windows_service_failed: Access is denied. (0x80070005)\n");
}

TEST(AdminVerbs, install_twice_fails_and_uninstall_removes_from_a_unit_folder) {
    test_support::TempFolder units;
    auto m = sm::make_systemd_manager(units.path, false);
    ASSERT_TRUE(service::install_service(*m, "/opt/larkspire/larkspire_vpn_service", "/var/lib"));
    auto again = service::install_service(*m, "/opt/larkspire/larkspire_vpn_service", "/var/lib");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "windows_service_failed");
    EXPECT_EQ(again.error().message, "The specified service already exists. (0x80070431)");
    ASSERT_TRUE(service::uninstall_service(*m, {}));
    EXPECT_FALSE(std::filesystem::exists(units.path + "/LarkspireVPN.service"));
    // Not installed: success.
    EXPECT_TRUE(service::uninstall_service(*m, {}));
}

TEST(AdminVerbs, uninstall_of_a_running_service_that_ignores_stop_deletes_it_after_the_wait) {
    sm::FakeServiceManager m;
    ASSERT_TRUE(service::install_service(m, "/x", "/var/lib"));
    m.states["LarkspireVPN"] = sm::ServiceState::running;
    m.ignores_stop = true;
    auto t = std::chrono::steady_clock::time_point{};
    int sleeps = 0;
    service::StopWait wait{[&] { return t; },
                           [&](std::chrono::milliseconds d) {
                               EXPECT_EQ(d, 250ms);
                               ++sleeps;
                               t += d;
                           }};
    ASSERT_TRUE(service::uninstall_service(m, wait));
    EXPECT_TRUE(m.services.empty());
    EXPECT_EQ(sleeps, 120);  // 30 s of 250 ms polls
}

TEST(AdminVerbs, refused_stop_fails_uninstall_and_keeps_the_service) {
    sm::FakeServiceManager m;
    ASSERT_TRUE(service::install_service(m, "/x", "/var/lib"));
    m.states["LarkspireVPN"] = sm::ServiceState::running;
    m.faults.keep_failing(sm::Call::stop, platform::win32::access_denied);
    auto r = service::uninstall_service(m, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "windows_service_failed");
    EXPECT_EQ(m.services.size(), 1u);
}

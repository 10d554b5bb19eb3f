#include "platform/servicemgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_folder.h"

namespace sm = platform::servicemgr;

namespace {
sm::ServiceConfig config(const std::string& exe) {
    return {"LarkspireVPN", "Larkspire VPN Service",
            "Privileged networking service for Larkspire Desktop VPN", exe, "/var/lib"};
}
std::string read_all(const std::string& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(SystemdManager, installs_an_enabled_unit_once_and_deletes_it) {
    test_support::TempFolder units;
    auto m = sm::make_systemd_manager(units.path, false);
    ASSERT_TRUE(m->connect());
    EXPECT_EQ(m->open_service("LarkspireVPN").error().code, platform::win32::service_does_not_exist);
    ASSERT_TRUE(m->create_service(config("/opt/lark spire/larkspire_vpn_service")));
    const std::string unit = units.path + "/LarkspireVPN.service";
    const std::string text = read_all(unit);
    EXPECT_NE(text.find("Description=Privileged networking service for Larkspire Desktop VPN\n"),
              std::string::npos);
    EXPECT_NE(text.find("ExecStart=\"/opt/lark spire/larkspire_vpn_service\"\n"), std::string::npos);
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
    EXPECT_NE(text.find("Environment=\"ProgramData=/var/lib\"\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_symlink(units.path + "/multi-user.target.wants/LarkspireVPN.service"));

    // A second install leaves the first unit as it was.
    EXPECT_EQ(m->create_service(config("/elsewhere")).error().code, platform::win32::service_exists);
    EXPECT_EQ(read_all(unit), text);

    ASSERT_TRUE(m->open_service("LarkspireVPN"));
    EXPECT_EQ(m->query_status("LarkspireVPN").value(), sm::ServiceState::stopped);
    ASSERT_TRUE(m->delete_service("LarkspireVPN"));
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::is_symlink(units.path + "/multi-user.target.wants/LarkspireVPN.service"));
}

TEST(SystemdManager, quotes_the_program_path_as_systemd_reads_it) {
    // A specifier's % is doubled; systemd expands no $ in the program itself.
    const auto text = sm::unit_text(config("/opt/a%b$c d/é"));
    EXPECT_NE(text.find("ExecStart=\"/opt/a%%b$c d/é\"\n"), std::string::npos);
}

TEST(SystemdManager, starts_only_a_program_systemd_accepts) {
    struct Case {
        std::string path;
        bool starts;
    };
    const Case cases[] = {
        {"/usr/lib/larkspire/larkspire_vpn_service", true},
        {"/opt/a b/%$;*{}/svc", true},
        {"/opt/é/svc", true},
        {"/opt/a\"b/svc", false},
        {"/opt/a'b/svc", false},
        {"/opt/a\\b/svc", false},
        {"/opt/a\tb/svc", false},
        {"/opt/a\x7f/svc", false},
        {"/opt/\xc3/svc", false},
        {"svc", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sm::unit_can_start(c.path), c.starts) << c.path;
}

TEST(SystemdManager, missing_unit_folder_fails_to_connect) {
    auto m = sm::make_systemd_manager("/nonexistent/units-folder", false);
    EXPECT_FALSE(m->connect());
}

TEST(InstanceLock, is_held_by_one_holder_until_it_lets_go) {
    test_support::TempFolder dir;
    const std::string path = dir.path + "/service.lock";
    auto first = sm::lock_instance_file(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A lock belongs to its open file, so a second open in this process meets it as another would.
    auto second = sm::lock_instance_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, platform::win32::service_already_running);
    first->reset();
    EXPECT_TRUE(sm::lock_instance_file(path)) << "a holder that ended (crashed) leaves the lock free";
}

TEST(InstanceLock, never_follows_a_link) {
    test_support::TempFolder dir;
    const std::string target = dir.path + "/elsewhere";
    std::filesystem::create_symlink(target, dir.path + "/service.lock");
    EXPECT_FALSE(sm::lock_instance_file(dir.path + "/service.lock"));
    EXPECT_FALSE(std::filesystem::exists(target));
}

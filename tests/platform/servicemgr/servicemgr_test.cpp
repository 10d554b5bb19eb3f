/*
 * Tests the systemd service manager against a temporary unit folder, the unit text and
 * program-path checks beneath it, and the single-instance lock file. A manager is connected before
 * it opens, creates, queries or deletes services; installing writes NAME.service plus a link in
 * multi-user.target.wants, and deleting removes both. Failures carry codes named in
 * platform::win32. lock_instance_file returns a holder whose release frees the lock, and it
 * refuses anything at the lock path but a regular 0600 file of the caller's own, reporting what it
 * found and at which path.
 */
#include "platform/servicemgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_folder.h"

namespace sm = platform::servicemgr;

namespace {
// Positional fields: the service name, the display name, the description, the program path, and
// the folder that the unit exports as the ProgramData environment variable.
sm::ServiceConfig config(const std::string& exe) {
    return {"LarkspireVPN", "Larkspire VPN Service",
            "Privileged networking service for Larkspire Desktop VPN", exe, "/var/lib"};
}
// Returns the whole file as one string; a file that cannot be opened gives an empty string.
std::string read_all(const std::string& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(SystemdManager, installs_an_enabled_unit_once_and_deletes_it) {
    test_support::TempFolder units;
    auto m = sm::make_systemd_manager(units.path, false);
    ASSERT_TRUE(m->connect());
    // Before any install, opening the service reports service_does_not_exist.
    EXPECT_EQ(m->open_service("LarkspireVPN").error().code, platform::win32::service_does_not_exist);
    // A program path with a space in it, to show how ExecStart quotes it.
    ASSERT_TRUE(m->create_service(config("/opt/lark spire/larkspire_vpn_service")));
    const std::string unit = units.path + "/LarkspireVPN.service";
    const std::string text = read_all(unit);
    EXPECT_NE(text.find("Description=Privileged networking service for Larkspire Desktop VPN\n"),
              std::string::npos);
    EXPECT_NE(text.find("ExecStart=\"/opt/lark spire/larkspire_vpn_service\"\n"), std::string::npos);
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
    EXPECT_NE(text.find("Environment=\"ProgramData=/var/lib\"\n"), std::string::npos);
    // Enabling is checked as the link in multi-user.target.wants inside the unit folder.
    EXPECT_TRUE(std::filesystem::is_symlink(units.path + "/multi-user.target.wants/LarkspireVPN.service"));

    // A second install leaves the first unit as it was.
    EXPECT_EQ(m->create_service(config("/elsewhere")).error().code, platform::win32::service_exists);
    // The refused second create leaves the unit byte for byte as the first one wrote it.
    EXPECT_EQ(read_all(unit), text);

    ASSERT_TRUE(m->open_service("LarkspireVPN"));
    EXPECT_EQ(m->query_status("LarkspireVPN").value(), sm::ServiceState::stopped);
    ASSERT_TRUE(m->delete_service("LarkspireVPN"));
    // Deleting removes both the unit and its enabling link.
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::is_symlink(units.path + "/multi-user.target.wants/LarkspireVPN.service"));
}

TEST(SystemdManager, quotes_the_program_path_as_systemd_reads_it) {
    // A specifier's % is doubled; systemd expands no $ in the program itself.
    const auto text = sm::unit_text(config("/opt/a%b$c d/é"));
    EXPECT_NE(text.find("ExecStart=\"/opt/a%%b$c d/é\"\n"), std::string::npos);
}

// ProtectHome=yes hides /home, /root and /run/user, so a program under one of them gets read-only
// instead. /homeless shows that the prefix must end at a folder boundary.
TEST(SystemdManager, hides_the_homes_unless_the_program_stands_in_one) {
    struct Case {
        const char* executable;
        const char* protect_home;
    };
    const Case cases[] = {
        {"/usr/lib/larkspire/larkspire_vpn_service", "yes"},
        {"/opt/larkspire/larkspire_vpn_service", "yes"},
        {"/homeless/larkspire_vpn_service", "yes"},
        {"/home/ann/larkspire/larkspire_vpn_service", "read-only"},
        {"/root/larkspire/larkspire_vpn_service", "read-only"},
        {"/run/user/1000/larkspire/larkspire_vpn_service", "read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        const auto text = sm::unit_text(config(c.executable));
        EXPECT_NE(text.find(std::string("\nProtectHome=") + c.protect_home + "\n"), std::string::npos) << text;
    }
}

// Spaces and %, $, ;, * and {} are accepted, since unit_text quotes the path and doubles %.
// Refused are quotes, backslash, control bytes such as tab and DEL, bytes that are not valid
// UTF-8, a relative path and an empty one.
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
    // A unit folder that does not exist makes connect fail.
    auto m = sm::make_systemd_manager("/nonexistent/units-folder", false);
    EXPECT_FALSE(m->connect());
}

TEST(InstanceLock, is_held_by_one_holder_until_it_lets_go) {
    test_support::TempFolder dir;
    const std::string path = dir.path + "/service.lock";
    auto first = sm::lock_instance_file(path);
    ASSERT_TRUE(first);
    // The lock file is created with owner read and write only.
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A lock belongs to its open file, so a second open in this process meets it as another would.
    auto second = sm::lock_instance_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, platform::win32::service_already_running);
    // Dropping the holder closes its file and frees the lock, as a holder's crash would.
    first->reset();
    EXPECT_TRUE(sm::lock_instance_file(path)) << "a holder that ended (crashed) leaves the lock free";
}

TEST(InstanceLock, never_follows_a_link) {
    test_support::TempFolder dir;
    const std::string target = dir.path + "/elsewhere";
    std::filesystem::create_symlink(target, dir.path + "/service.lock");
    // The link is refused, and its target still does not exist, so the open created nothing
    // through the link.
    EXPECT_FALSE(sm::lock_instance_file(dir.path + "/service.lock"));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(InstanceLock, makes_its_missing_folder_for_everyone_to_pass_through) {
    test_support::TempFolder dir;
    const std::string folder = dir.path + "/run-larkspire";
    ASSERT_TRUE(sm::lock_instance_file(folder + "/service.lock"));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type; the folder must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the socket's folder: every user's bridge reaches it";
}

// Whatever is at the lock's place but a lock file of the service's own is refused at once, named
// with its path, and left as it was.
TEST(InstanceLock, refuses_anything_but_an_own_regular_file_of_mode_0600) {
    // make builds what sits at the lock path, or changes the folder; found is the text the error
    // must carry. folder_at_fault marks the case where the folder itself is refused: nothing sits
    // at the lock path, and the error names the folder.
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const std::string& dir)> make;
        std::string found;
        bool folder_at_fault = false;
    };
    const std::vector<Case> cases = {
        {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "a FIFO"},
        {"folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "a folder"},
        {"link to a lock",
         [](const std::string& p, const std::string& d) {
             // A link, even to a proper 0600 lock file, is refused because of the link itself.
             std::ofstream(d + "/real.lock");
             ::chmod((d + "/real.lock").c_str(), 0600);
             std::filesystem::create_symlink(d + "/real.lock", p);
         },
         "a link"},
        {"readable by others",
         [](const std::string& p, const std::string&) {
             std::ofstream{p};
             ::chmod(p.c_str(), 0644);
         },
         "mode 0644"},
        {"read-only",
         [](const std::string& p, const std::string&) {
             std::ofstream{p};
             ::chmod(p.c_str(), 0400);
         },
         "mode 0400"},
        {"second name of another file",
         [](const std::string& p, const std::string& d) {
             std::ofstream(d + "/other");
             ::chmod((d + "/other").c_str(), 0600);
             // A hard link gives one file two names, which is refused as "a file of 2 names".
             ASSERT_EQ(::link((d + "/other").c_str(), p.c_str()), 0);
         },
         "a file of 2 names"},
        {"folder others may write",
         [](const std::string&, const std::string& d) { ::chmod(d.c_str(), 0777); }, "mode 0777", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder dir;
        const std::string path = dir.path + "/service.lock";
        c.make(path, dir.path);
        struct stat before {};
        // lstat succeeds exactly when the case put something at the lock path, which is every case
        // but the folder one.
        ASSERT_EQ(::lstat(path.c_str(), &before) == 0, !c.folder_at_fault);
        auto r = sm::lock_instance_file(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().found, c.found);
        EXPECT_EQ(r.error().path, c.folder_at_fault ? dir.path : path);
        // A refusal never uses the already-running code, so a bad lock path is not taken for a
        // running instance.
        EXPECT_NE(r.error().code, platform::win32::service_already_running);
        struct stat after {};
        if (!c.folder_at_fault) {
            ASSERT_EQ(::lstat(path.c_str(), &after), 0);
            // The same inode and mode afterwards: nothing at the path was replaced or chmodded.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        ::chmod(dir.path.c_str(), 0700);
    }
}

TEST(InstanceLock, refuses_a_lock_file_of_another_user) {
    // Giving the file to another uid with chown needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    test_support::TempFolder dir;
    const std::string path = dir.path + "/service.lock";
    std::ofstream{path};
    ::chmod(path.c_str(), 0600);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto r = sm::lock_instance_file(path);
    ASSERT_FALSE(r);
    // The error names the uid that owns the file.
    EXPECT_EQ(r.error().found, "owned by uid 65534");
}

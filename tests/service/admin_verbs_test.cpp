/*
 * Checks the service executable's entry point and its admin verbs. run_entry gets an argument
 * vector and a Verbs bundle of four callbacks. The Recorder fills that bundle with stubs that log
 * their own name and return a preset result, so each case can check which verbs ran and in what
 * order, the exit code, and the exact text on each stream. The AdminVerbs cases call
 * install_service and uninstall_service directly, either against a systemd manager rooted in a
 * temporary unit folder or against the fake service manager, whose stop wait runs on an injected
 * clock.
 */
#include "service/admin_verbs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fake_servicemgr.h"
#include "support/temp_folder.h"

namespace sm = platform::servicemgr;
using namespace std::chrono_literals;

namespace {

// Each callback appends its name to ran and returns the matching preset result, so a case changes
// only the field it cares about before calling verbs().
struct Recorder {
    std::vector<std::string> ran;
    ipc::Result<> dispatcher_result = ipc::Ok{};
    // An empty string means install succeeded with nothing to say. A non-empty one is a notice,
    // which run_entry prints at priority 5 while still exiting 0.
    ipc::Result<std::string> install_result = std::string();
    ipc::Result<> uninstall_result = ipc::Ok{};
    // The lambdas capture this, so the Recorder must outlive the Verbs it hands out. They are
    // listed as dispatcher, install, uninstall, cleanup, and the brace initialisation takes them
    // in the member order of Verbs.
    service::Verbs verbs() {
        return {[this]() -> ipc::Result<> {
                    ran.push_back("dispatcher");
                    return dispatcher_result;
                },
                [this]() -> ipc::Result<std::string> {
                    ran.push_back("install");
                    return install_result;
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
    // A row holds argv, the verbs expected to run in order, the exit code and the exact standard
    // error. args[0] is only the program name. Verb words match case-sensitively, so "Install" is
    // unknown. An unknown word is reported before any extra argument is looked at. A newline
    // inside an extra argument is printed as a space, as the "a\nb" row shows, which keeps each
    // message on one line. The <3> prefix is the journal's error priority.
    const Case cases[] = {
        {{"svc"}, {"dispatcher"}, 0, ""},
        {{"svc", "install"}, {"install"}, 0, ""},
        {{"svc", "uninstall"}, {"uninstall", "cleanup"}, 0, ""},
        {{"svc", "cleanup"}, {"cleanup"}, 0, ""},
        // A further word is refused, not dropped: nothing runs.
        {{"svc", "install", "extra"}, {}, 1, "<3>too_many_arguments: Extra argument after install: extra\n"},
        {{"svc", "cleanup", "--all"}, {}, 1, "<3>too_many_arguments: Extra argument after cleanup: --all\n"},
        {{"svc", "uninstall", "a\nb"}, {}, 1, "<3>too_many_arguments: Extra argument after uninstall: a b\n"},
        {{"svc", "Install"},
         {},
         1,
         "<3>unknown_admin_command: Perintah administrasi tidak dikenal: Install\n"},
        {{"svc", "Install", "extra"},
         {},
         1,
         "<3>unknown_admin_command: Perintah administrasi tidak dikenal: Install\n"},
        {{"svc", "-h"}, {}, 1, "<3>unknown_admin_command: Perintah administrasi tidak dikenal: -h\n"},
        {{"svc", "--Help"}, {}, 1, "<3>unknown_admin_command: Perintah administrasi tidak dikenal: --Help\n"},
    };
    // A fresh Recorder for each row keeps one row's log out of the next. Standard output must stay
    // empty for every row.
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
    // --help wins over any word after it, whereas a verb refuses an extra argument. Only the first
    // line of the output is compared.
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
        // If there is no newline, find returns npos and substr yields the whole output. back()
        // then requires the output to end in a newline.
        EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.first_line);
        EXPECT_EQ(out.str().back(), '\n');
        EXPECT_EQ(err.str(), "");
    }
}

// Cleanup runs only after uninstall succeeds. The failure's code and message go to standard error
// at priority 3, and the exit is 1.
TEST(Entry, failed_uninstall_skips_the_cleanup) {
    Recorder rec;
    rec.uninstall_result =
        ipc::fail(errors::wire_error("windows_service_failed", "Access is denied. (0x80070005)"));
    std::ostringstream out, err;
    EXPECT_EQ(service::run_entry({"svc", "uninstall"}, rec.verbs(), out, err), 1);
    EXPECT_EQ(rec.ran, std::vector<std::string>{"uninstall"});
    EXPECT_EQ(err.str(), "<3>windows_service_failed: Access is denied. (0x80070005)\n");
}

TEST(Entry, a_start_that_no_retry_can_mend_exits_78) {
    struct Case {
        std::string code;
        int exit;
    };
    // Codes that describe the installation itself exit 78, which tells the service manager that a
    // retry cannot help. Codes from the manager's calls, a second instance or the firewall engine
    // exit 1, so a restart may succeed.
    const Case cases[] = {
        {"installation_unsafe", 78},
        {"install_manifest_missing", 78},
        {"core_hash_missing", 78},
        {"core_hash_invalid", 78},
        {"program_data_missing", 78},
        {"service_path_failed", 78},
        {"service_directory_missing", 78},
        // The manager's calls and a second instance may pass: systemd tries again.
        {"windows_service_failed", 1},
        {"service_already_running", 1},
        {"wfp_engine_open_failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Recorder rec;
        rec.dispatcher_result = ipc::fail(errors::wire_error(c.code, "why"));
        std::ostringstream out, err;
        EXPECT_EQ(service::run_entry({"svc"}, rec.verbs(), out, err), c.exit);
        EXPECT_EQ(err.str(), "<3>" + c.code + ": why\n");
    }
    // The same failure of an admin verb is an ordinary one.
    Recorder rec;
    // The same installation code from uninstall exits 1, so the 78 mapping depends on the verb as
    // well as the code.
    rec.uninstall_result = ipc::fail(errors::wire_error("program_data_missing", "why"));
    std::ostringstream out, err;
    EXPECT_EQ(service::run_entry({"svc", "uninstall"}, rec.verbs(), out, err), 1);
}

TEST(Entry, an_install_notice_is_said_at_notice_priority_and_succeeds) {
    Recorder rec;
    // A non-empty install result is a notice, not an error: it gets the <5> prefix and exit 0.
    rec.install_result = std::string("service_exists: already there");
    std::ostringstream out, err;
    EXPECT_EQ(service::run_entry({"svc", "install"}, rec.verbs(), out, err), 0);
    EXPECT_EQ(err.str(), "<5>service_exists: already there\n");
}

TEST(AdminVerbs, install_twice_says_so_and_uninstall_removes_from_a_unit_folder) {
    test_support::TempFolder units;
    auto m = sm::make_systemd_manager(units.path, false);
    auto first = service::install_service(*m, "/opt/larkspire/larkspire_vpn_service", "/var/lib");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "");
    const auto unit = units.path + "/LarkspireVPN.service";
    // The write time is recorded so the second install can be shown to leave the existing unit
    // file untouched.
    const auto written = std::filesystem::last_write_time(unit);
    // A different image path does not replace the installed unit. Install returns the
    // service_exists notice as a successful result.
    auto again = service::install_service(*m, "/elsewhere/larkspire_vpn_service", "/var/lib");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "service_exists: The specified service already exists. (0x80070431)");
    EXPECT_EQ(std::filesystem::last_write_time(unit), written);
    // An empty StopWait braces the default wait. Uninstall removes the unit file, and a second
    // uninstall that finds nothing still succeeds.
    ASSERT_TRUE(service::uninstall_service(*m, {}));
    EXPECT_FALSE(std::filesystem::exists(units.path + "/LarkspireVPN.service"));
    // Not installed: success.
    EXPECT_TRUE(service::uninstall_service(*m, {}));
}

TEST(AdminVerbs, a_unit_of_the_package_is_the_service_installed) {
    test_support::TempFolder units, package;
    { std::ofstream(package.path + "/LarkspireVPN.service") << "[Unit]\n"; }
    // The third argument adds a folder where packaged units are looked up. A unit already found
    // there counts as installed, so install writes no copy into the units folder.
    auto m = sm::make_systemd_manager(units.path, false, {package.path});
    auto installed = service::install_service(*m, "/usr/lib/larkspire/larkspire_vpn_service", "/var/lib");
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, "service_exists: The specified service already exists. (0x80070431)");
    EXPECT_FALSE(std::filesystem::exists(units.path + "/LarkspireVPN.service"));
}

TEST(AdminVerbs, install_refuses_a_path_systemd_cannot_start_and_writes_nothing) {
    // Quotes, backslash, tab, newline, a byte that is not valid UTF-8, a relative path and the
    // empty path must each be refused with service_path_failed.
    const std::string refused[] = {"/opt/a\"b/svc", "/opt/a\\b/svc",  "/opt/a'b/svc", "/opt/a\tb/svc",
                                   "/opt/a\nb/svc", "/opt/a\xff/svc", "relative/svc", ""};
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        test_support::TempFolder units;
        auto m = sm::make_systemd_manager(units.path, false);
        auto r = service::install_service(*m, path, "/var/lib");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code.spelling(), "service_path_failed");
        // is_empty shows that refusal happens before any write, leaving not even a partial unit.
        EXPECT_TRUE(std::filesystem::is_empty(units.path));
    }
}

// The fake ignores stop, so the state stays running until the wait gives up and the service is
// deleted anyway.
TEST(AdminVerbs, uninstall_of_a_running_service_that_ignores_stop_deletes_it_after_the_wait) {
    sm::FakeServiceManager m;
    ASSERT_TRUE(service::install_service(m, "/x", "/var/lib"));
    m.states["LarkspireVPN"] = sm::ServiceState::running;
    m.ignores_stop = true;
    // The clock starts at steady_clock's epoch. Each fake sleep advances it by exactly its
    // duration, so the wait reaches its limit without real time passing.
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
    // 120 polls of 250 ms add up to 30 s, which is the limit the wait must reach before deleting.
    EXPECT_EQ(sleeps, 120);  // 30 s of 250 ms polls
}

TEST(AdminVerbs, refused_stop_fails_uninstall_and_keeps_the_service) {
    sm::FakeServiceManager m;
    ASSERT_TRUE(service::install_service(m, "/x", "/var/lib"));
    m.states["LarkspireVPN"] = sm::ServiceState::running;
    // Every stop call fails with access denied, so uninstall stops before deleting and reports
    // windows_service_failed.
    m.faults.keep_failing(sm::Call::stop, platform::win32::access_denied);
    auto r = service::uninstall_service(m, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "windows_service_failed");
    EXPECT_EQ(m.services.size(), 1u);
}

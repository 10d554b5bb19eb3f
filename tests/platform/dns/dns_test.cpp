// The Linux DNS layer on a resolver file and a state folder of the test's own.
#include "platform/dns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/file_wait.h"
#include "support/temp_folder.h"

namespace {
namespace fs = std::filesystem;
using platform::dns::LinuxDnsPaths;

// The loopback interface always exists: index 1.
const platform::Guid lo_guid = platform::guid_from_luid(platform::luid_from_ifindex(1, 24));

class LinuxDns : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = folder_.path;
        fs::create_directories(root_ / "etc");
        paths_ = {root_ / "run" / "larkspire" / "dns", root_ / "etc" / "resolv.conf"};
        write(paths_.resolv_conf, original_);
    }
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::unique_ptr<platform::dns::DnsSettings> layer() {
        return platform::dns::make_linux_dns_settings(paths_);
    }

    test_support::TempFolder folder_{"lk-dns"};
    fs::path root_;
    LinuxDnsPaths paths_;
    const std::string original_ =
        "# from DHCP\nnameserver 10.200.1.1\nsearch lab.test\noptions timeout:1 attempts:2\n";
};

TEST_F(LinuxDns, set_applies_reads_back_and_clear_restores_byte_for_byte) {
    auto dns = layer();
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("1.1.1.1,2001:db8::1")));
    const std::string applied = read(paths_.resolv_conf);
    EXPECT_NE(applied.find("nameserver 1.1.1.1\nnameserver 2001:db8::1\n"), std::string::npos) << applied;
    EXPECT_EQ(applied.find("10.200.1.1"), std::string::npos) << "the old servers no longer answer";
    EXPECT_NE(applied.find("options timeout:1 attempts:2"), std::string::npos);
    EXPECT_EQ(*dns->get_name_servers(lo_guid), std::optional<std::string>("1.1.1.1,2001:db8::1"));
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::nullopt));
    EXPECT_EQ(read(paths_.resolv_conf), original_);
    EXPECT_EQ(*dns->get_name_servers(lo_guid), std::nullopt);
    EXPECT_TRUE(fs::is_empty(paths_.state_folder)) << "nothing of ours is left";
}

// The layer's own files are created new, never written through a link someone left in their place.
TEST_F(LinuxDns, links_planted_where_its_files_go_are_never_followed) {
    const fs::path victim = root_ / "victim";
    write(victim, "keep me");
    fs::create_directories(paths_.state_folder);
    const std::string guid = platform::guid_text(lo_guid);
    const std::string record = guid.substr(1, guid.size() - 2) + ".servers";
    for (const std::string& name : {record + ".tmp", std::string("original.tmp")})
        fs::create_symlink(victim, paths_.state_folder / name);
    auto dns = layer();
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("1.1.1.1")));
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(paths_.state_folder / record));
    EXPECT_EQ(*dns->get_name_servers(lo_guid), std::optional<std::string>("1.1.1.1"));
    // A link in the record's own place is refused when read, never taken for the record.
    fs::remove(paths_.state_folder / record);
    fs::create_symlink(victim, paths_.state_folder / record);
    auto through_link = dns->get_name_servers(lo_guid);
    EXPECT_TRUE(!through_link || *through_link != std::optional<std::string>("keep me"));
    EXPECT_EQ(read(victim), "keep me");
}

TEST_F(LinuxDns, original_is_saved_once_and_survives_a_restart) {
    {
        auto dns = layer();
        ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("1.1.1.1")));
        ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("9.9.9.9")));
    }  // the service ends (or crashes) here
    auto restarted = layer();
    ASSERT_TRUE(restarted->set_name_servers(lo_guid, std::nullopt));
    EXPECT_EQ(read(paths_.resolv_conf), original_);
}

TEST_F(LinuxDns, the_last_cleared_interface_restores_the_original) {
    auto dns = layer();
    const auto other = platform::guid_from_luid(platform::luid_from_ifindex(1, 6));
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("1.1.1.1")));
    ASSERT_TRUE(dns->set_name_servers(other, std::string("8.8.8.8")));
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::nullopt));
    const std::string still = read(paths_.resolv_conf);
    EXPECT_NE(still.find("nameserver 8.8.8.8"), std::string::npos);
    EXPECT_EQ(still.find("1.1.1.1"), std::string::npos);
    ASSERT_TRUE(dns->set_name_servers(other, std::nullopt));
    EXPECT_EQ(read(paths_.resolv_conf), original_);
}

// A layer that is not watching (a restarted service) reads what the file names now.
TEST_F(LinuxDns, read_back_shows_what_the_file_names_after_another_program_rewrote_it) {
    ASSERT_TRUE(layer()->set_name_servers(lo_guid, std::string("1.1.1.1,8.8.8.8")));
    auto dns = layer();
    write(paths_.resolv_conf, "nameserver 8.8.8.8\nnameserver 1.1.1.1\n");
    EXPECT_EQ(*dns->get_name_servers(lo_guid), std::optional<std::string>("8.8.8.8,1.1.1.1"));
    write(paths_.resolv_conf, "# nothing\n");
    EXPECT_EQ(*dns->get_name_servers(lo_guid), std::optional<std::string>(""));
}

TEST_F(LinuxDns, symlinked_resolver_file_comes_back_as_the_same_link) {
    const fs::path target = root_ / "stub-resolv.conf";
    write(target, "nameserver 127.0.0.53\n");
    fs::remove(paths_.resolv_conf);
    fs::create_symlink(target, paths_.resolv_conf);
    auto dns = layer();
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("1.1.1.1")));
    EXPECT_FALSE(fs::is_symlink(paths_.resolv_conf));
    EXPECT_EQ(read(target), "nameserver 127.0.0.53\n") << "the daemon's own file is not touched";
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::nullopt));
    ASSERT_TRUE(fs::is_symlink(paths_.resolv_conf));
    EXPECT_EQ(fs::read_symlink(paths_.resolv_conf), target);
}

TEST_F(LinuxDns, missing_resolver_file_is_missing_again_after_clear) {
    fs::remove(paths_.resolv_conf);
    auto dns = layer();
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("1.1.1.1")));
    EXPECT_TRUE(fs::exists(paths_.resolv_conf));
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::nullopt));
    EXPECT_FALSE(fs::exists(paths_.resolv_conf));
}

TEST_F(LinuxDns, refuses_bad_lists_and_missing_interfaces_and_changes_nothing) {
    auto dns = layer();
    const auto gone = platform::guid_from_luid(platform::luid_from_ifindex(0xFFFFF0, 53));
    struct Case {
        platform::Guid guid;
        std::string list;
        uint32_t code;
    } cases[] = {
        {lo_guid, "", 87},         {lo_guid, "1.1.1.1,", 87},    {lo_guid, "1.1.1.1;8.8.8.8", 87},
        {lo_guid, "1.1.1.1 ", 87}, {lo_guid, "dns.example", 87}, {gone, "1.1.1.1", 1168},
    };
    for (const auto& c : cases) {
        auto r = dns->set_name_servers(c.guid, c.list);
        ASSERT_FALSE(r) << c.list;
        EXPECT_EQ(r.error().code, c.code) << c.list;
    }
    EXPECT_EQ(read(paths_.resolv_conf), original_);
    EXPECT_TRUE(dns->set_name_servers(gone, std::nullopt)) << "clearing a gone interface succeeds";
    EXPECT_EQ(read(paths_.resolv_conf), original_);
}

}  // namespace

namespace {

std::string record_file(const platform::Guid& g) {
    const std::string t = platform::guid_text(g);
    return t.substr(1, t.size() - 2) + ".servers";
}

// A crashed service leaves records for a tunnel adapter that ended with it; they are known by
// the interface they name, and the original resolver file comes back once none is left.
TEST_F(LinuxDns, records_of_vanished_interfaces_go_and_the_original_comes_back) {
    auto dns = layer();
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("1.1.1.1")));
    EXPECT_EQ(read(paths_.state_folder / record_file(lo_guid)), "1.1.1.1\nlo\n");
    const auto gone =
        platform::guid_from_luid(platform::luid_from_ifindex(0xFFFFF0, platform::if_type_tunnel));
    write(paths_.state_folder / record_file(gone), "9.9.9.9\nLarkspire\n");
    write(paths_.state_folder / (record_file(gone) + ".tmp"), "8.8.");
    ASSERT_TRUE(dns->clear_vanished_interfaces());
    EXPECT_FALSE(fs::exists(paths_.state_folder / record_file(gone)));
    EXPECT_FALSE(fs::exists(paths_.state_folder / (record_file(gone) + ".tmp")));
    EXPECT_EQ(*dns->get_name_servers(lo_guid), std::optional<std::string>("1.1.1.1")) << "lo is still there";

    // The index now names another interface than the record's: a leftover too.
    write(paths_.state_folder / record_file(lo_guid), "1.1.1.1\nLarkspire\n");
    ASSERT_TRUE(dns->clear_vanished_interfaces());
    EXPECT_EQ(read(paths_.resolv_conf), original_);
    EXPECT_TRUE(fs::is_empty(paths_.state_folder));
    // Nothing of ours: nothing changes, nothing is made.
    fs::remove_all(paths_.state_folder);
    ASSERT_TRUE(dns->clear_vanished_interfaces());
    EXPECT_EQ(read(paths_.resolv_conf), original_);
    EXPECT_FALSE(fs::exists(paths_.state_folder));
}

}  // namespace

namespace {

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Another program rewrites the resolver file while servers are applied, the three ways such
// programs do: the layer takes its file as the one to put back and applies the servers on top of
// it again, with that file's other lines; the clear puts that file back byte for byte.
TEST_F(LinuxDns, a_rewrite_by_another_program_is_followed_and_put_back_at_the_clear) {
    struct Case {
        const char* how;
        std::function<void(const fs::path& resolv, const std::string& text)> rewrite;
    };
    const fs::path link_target = root_ / "network-resolv.conf";
    const Case cases[] = {
        {"in place", [](const fs::path& r, const std::string& t) { write(r, t); }},
        {"by rename",
         [](const fs::path& r, const std::string& t) {
             write(r.string() + ".new", t);
             fs::rename(r.string() + ".new", r);
         }},
        {"a link in its place",
         [&](const fs::path& r, const std::string& t) {
             write(link_target, t);
             fs::create_symlink(link_target, r.string() + ".new");
             fs::rename(r.string() + ".new", r);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        write(paths_.resolv_conf, original_);
        auto dns = layer();
        ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("10.66.0.1")));
        const std::string lease = "# new lease\nnameserver 10.200.9.9\nsearch corp.example lab.test\n";
        c.rewrite(paths_.resolv_conf, lease);
        const bool followed = test_support::wait_for_file(paths_.resolv_conf.string(), [&] {
            const std::string now = read(paths_.resolv_conf);
            return has_line(now, "nameserver 10.66.0.1") && has_line(now, "search corp.example lab.test");
        });
        const std::string now = read(paths_.resolv_conf);
        ASSERT_TRUE(followed) << now;
        EXPECT_FALSE(fs::is_symlink(paths_.resolv_conf));
        EXPECT_EQ(now.find("10.200.9.9"), std::string::npos) << now;
        EXPECT_EQ(now.find("timeout:1"), std::string::npos) << "the replaced file's lines are gone: " << now;
        EXPECT_EQ(*dns->get_name_servers(lo_guid), std::optional<std::string>("10.66.0.1"));
        ASSERT_TRUE(dns->set_name_servers(lo_guid, std::nullopt));
        EXPECT_EQ(read(paths_.resolv_conf), lease);
        if (fs::is_symlink(paths_.resolv_conf)) {
            EXPECT_EQ(fs::read_symlink(paths_.resolv_conf), link_target);
            fs::remove(paths_.resolv_conf);
        }
        EXPECT_TRUE(fs::is_empty(paths_.state_folder));
    }
}

// The service is gone (a crash) while another program writes the file: nothing of ours goes over it.
TEST_F(LinuxDns, a_newer_file_of_another_program_stays_when_the_servers_are_cleared) {
    ASSERT_TRUE(layer()->set_name_servers(lo_guid, std::string("10.66.0.1")));
    const std::string theirs = "nameserver 10.200.9.9\n";
    write(paths_.resolv_conf, theirs);
    struct Case {
        const char* how;
        std::function<platform::PResult<void>(platform::dns::DnsSettings&)> undo;
    } cases[] = {
        {"clear", [](auto& d) { return d.set_name_servers(lo_guid, std::nullopt); }},
        {"sweep of vanished interfaces", [](auto& d) { return d.clear_vanished_interfaces(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        if (std::string(c.how) != "clear") {
            ASSERT_TRUE(layer()->set_name_servers(lo_guid, std::string("10.66.0.1")));
            write(paths_.resolv_conf, theirs);
            // As a crashed run leaves it: the record names an interface that is gone.
            const std::string guid = platform::guid_text(lo_guid);
            write(paths_.state_folder / (guid.substr(1, guid.size() - 2) + ".servers"),
                  "10.66.0.1\nLarkspire\n");
        }
        ASSERT_TRUE(c.undo(*layer()));
        EXPECT_EQ(read(paths_.resolv_conf), theirs);
        EXPECT_TRUE(fs::is_empty(paths_.state_folder));
    }
}

// The tunnel's file keeps the original's search domains and options, also when the original is
// a link (a resolver daemon's): its target's lines.
TEST_F(LinuxDns, the_originals_search_domains_and_options_are_kept) {
    const std::string text =
        "# Generated by NetworkManager\nsearch corp.example lab.test\nnameserver 127.0.0.53\n"
        "options edns0 trust-ad\n";
    const fs::path target = root_ / "stub-resolv.conf";
    write(target, text);
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "plain file");
        fs::remove(paths_.resolv_conf);
        if (link) {
            fs::create_symlink(target, paths_.resolv_conf);
        } else {
            write(paths_.resolv_conf, text);
        }
        auto dns = layer();
        ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("10.66.0.1")));
        EXPECT_EQ(read(paths_.resolv_conf),
                  "# Written by the Larkspire VPN service; the original comes back on disconnect.\n"
                  "nameserver 10.66.0.1\nsearch corp.example lab.test\noptions edns0 trust-ad\n");
        ASSERT_TRUE(dns->set_name_servers(lo_guid, std::nullopt));
        EXPECT_EQ(fs::is_symlink(paths_.resolv_conf), link);
        EXPECT_EQ(read(paths_.resolv_conf), text);
    }
}

// A run that could not remove its record (its folder was read-only) left it behind: the next set
// applies its own servers only, and the dead record goes.
TEST_F(LinuxDns, a_dead_sessions_record_is_not_merged_into_the_next_set) {
    fs::create_directories(paths_.state_folder);
    const auto gone =
        platform::guid_from_luid(platform::luid_from_ifindex(0xFFFFF0, platform::if_type_tunnel));
    const std::string guid = platform::guid_text(gone);
    const fs::path dead = paths_.state_folder / (guid.substr(1, guid.size() - 2) + ".servers");
    write(dead, "10.66.0.1\nLarkspire\n");
    write(paths_.state_folder / "original", "nameserver 192.0.2.1\n");  // an older machine file
    auto dns = layer();
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::string("10.66.0.1")));
    const std::string now = read(paths_.resolv_conf);
    EXPECT_EQ(now.find("nameserver 10.66.0.1"), now.rfind("nameserver 10.66.0.1")) << now;
    EXPECT_FALSE(fs::exists(dead));
    ASSERT_TRUE(dns->set_name_servers(lo_guid, std::nullopt));
    EXPECT_EQ(read(paths_.resolv_conf), original_) << "the file it replaced, not the stale copy";
}

// A set that fails half way leaves neither state nor a changed resolver file.
TEST_F(LinuxDns, a_failed_set_leaves_nothing) {
    fs::create_directories(paths_.state_folder);
    const std::string guid = platform::guid_text(lo_guid);
    // The record cannot be renamed into place: its name is taken by a folder.
    fs::create_directories(paths_.state_folder / (guid.substr(1, guid.size() - 2) + ".servers") / "x");
    auto dns = layer();
    auto set = dns->set_name_servers(lo_guid, std::string("10.66.0.1"));
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().os_error, 0) << "the system's own cause is kept";
    EXPECT_EQ(read(paths_.resolv_conf), original_);
    for (const char* name : {"original", "applied"}) EXPECT_FALSE(fs::exists(paths_.state_folder / name));
}

}  // namespace

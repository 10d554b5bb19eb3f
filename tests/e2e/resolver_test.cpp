// The resolver file on a desktop, where another program (a DHCP client, a network manager) owns
// it: a rewrite while connected, in place or by a new file renamed over it, with the kill switch
// on and off, is followed within moments and name resolution goes through the tunnel again; the
// disconnect, and a restart after a kill at any step of following the rewrite, leave that
// program's newest file byte for byte. The original's search domains and options stay in the
// tunnel's file (a plain file and a link). A read-only data folder and a disk with a page or two
// free: the answers name the cause, the resolver file is the machine's own again, and nothing is
// left once the folder is writable.
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/e2e_fixture.h"
#include "support/file_wait.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The files of the DNS layer's state folder under DATA (a path as the test sees it).
std::string dns_state_files(const std::string& data) {
    std::string out;
    std::error_code ec;
    for (fs::directory_iterator it(data + "/Larkspire/dns", ec), end; !ec && it != end; it.increment(ec))
        out += it->path().filename().string() + " ";
    return out;
}

// What a DHCP client writes for a new lease: the ISP's resolver, outside the tunnel.
std::string lease(const Lab& lab, int n) {
    return "# lease " + std::to_string(n) + "\nnameserver " + lab.isp_dns +
           "\nsearch corp.example lab.test\noptions timeout:1 attempts:2\n";
}

class Resolver : public RoadTest {
protected:
    // The service's own /etc, whose changes land in etc_/upper.
    std::map<std::string, std::string> service_env() const override { return {{"LK_LAB_ETC", etc_}}; }

    void SetUp() override {
        if (const auto why = lab_unavailable(); !why.empty()) GTEST_SKIP() << why;
        etc_ = make_folder(*current_lab(), "etc");
        fs::create_directories(etc_ + "/upper");
        write_file(etc_ + "/upper/resolv.conf", machine_file_);
        RoadTest::SetUp();
    }

    // The service's resolver file, through its own mount namespace.
    std::string resolver_path() const {
        return "/proc/" + std::to_string(service_->pid()) + "/root/etc/resolv.conf";
    }
    std::string resolver() const { return read_text(resolver_path()); }
    // A shell command in the service's network and mount namespaces (its resolver file).
    CommandResult beside_service(const std::string& command) const {
        return shell("nsenter -t " + std::to_string(service_->pid()) + " -m -n sh -c " + quote(command));
    }
    // How many of N lookups of the site's name the tunnel's resolver answered (the ISP's would
    // give the leak address, and is blocked while connected anyway).
    int answered_through_tunnel(int n) const {
        const auto r = beside_service("for i in $(seq " + std::to_string(n) + "); do getent ahostsv4 " +
                                      quote(lab_.site_host) + " | head -n 1 | cut -d' ' -f1; done");
        std::istringstream lines(r.out);
        int answered = 0;
        for (std::string line; std::getline(lines, line);) answered += line == lab_.inside_host;
        return answered;
    }
    bool server_peer(Bridge& bridge) {
        const json key = bridge.ask(1, "public_key");
        return key.value("ok", false) && add_server_peer(lab_, key["result"].value("public_key", ""));
    }
    // Waits until the service's resolver file names the tunnel's server and has LINE.
    bool wait_for_tunnel_file_with(const std::string& line) {
        return test_support::wait_for_file(resolver_path(), [&] {
            const std::string now = resolver();
            return has_line(now, "nameserver " + lab_.dns) && has_line(now, line);
        });
    }
    // Another program's rewrite inside the service's /etc: in place, or a new file renamed over.
    void rewrite(bool by_rename, const std::string& text) {
        const std::string path = resolver_path();
        if (!by_rename) {
            write_file(path, text);
            return;
        }
        write_file(path + ".dhclient-new", text);
        fs::rename(path + ".dhclient-new", path);
    }

    std::string etc_;
    const std::string machine_file_ =
        "# the machine's\nnameserver 10.200.1.1\noptions timeout:1 attempts:2\n";
};

TEST_F(Resolver, a_rewrite_while_connected_is_followed_and_the_newest_file_comes_back) {
    Bridge bridge(inst_);
    ASSERT_TRUE(server_peer(bridge));
    struct Case {
        const char* name;
        bool by_rename, kill_switch;
    } cases[] = {
        {"in place, kill switch", false, true},
        {"in place, no kill switch", false, false},
        {"by rename, kill switch", true, true},
        {"by rename, no kill switch", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json up = bridge.ask(10 + n, "connect", peer_config(lab_, c.kill_switch, false));
        ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
        const std::string newest = lease(lab_, ++n);
        const auto written = std::chrono::steady_clock::now();
        rewrite(c.by_rename, newest);
        ASSERT_TRUE(wait_for_tunnel_file_with("search corp.example lab.test")) << resolver();
        const auto followed = std::chrono::steady_clock::now() - written;
        std::printf(
            "%s: the tunnel's resolver file back after %lld ms\n", c.name,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(followed).count()));
        EXPECT_EQ(resolver().find(lab_.isp_dns), std::string::npos) << resolver();
        const int answered = answered_through_tunnel(16);
        std::printf("%s: %d of 16 lookups answered through the tunnel\n", c.name, answered);
        EXPECT_EQ(answered, 16);
        EXPECT_EQ(phase(bridge.ask(50 + n, "status")), "healthy");
        EXPECT_EQ(phase(bridge.ask(60 + n, "disconnect")), "disconnected");
        EXPECT_EQ(resolver(), newest) << "the other program's newest file, byte for byte";
        EXPECT_EQ(dns_state_files(inst_.data), "");
    }
}

TEST_F(Resolver, the_originals_search_domains_and_options_stay_in_the_tunnels_file) {
    Bridge bridge(inst_);
    ASSERT_TRUE(server_peer(bridge));
    const std::string text =
        "# resolver stub\nnameserver 127.0.0.53\nsearch corp.example lab.test\n"
        "options edns0 trust-ad\n";
    const std::string stub = etc_ + "/stub-resolv.conf";
    write_file(stub, text);
    // Changed through the service's own view: the overlay does not see its upper folder change.
    const std::string path = resolver_path();
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a plain file");
        fs::remove(path);
        if (link) {
            fs::create_symlink(stub, path);
        } else {
            write_file(path, text);
        }
        const json up = bridge.ask(link ? 3 : 2, "connect", peer_config(lab_, true, false));
        ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
        const std::string now = resolver();
        EXPECT_TRUE(has_line(now, "nameserver " + lab_.dns)) << now;
        EXPECT_TRUE(has_line(now, "search corp.example lab.test")) << now;
        EXPECT_TRUE(has_line(now, "options edns0 trust-ad")) << now;
        EXPECT_FALSE(has_line(now, "nameserver 127.0.0.53")) << now;
        EXPECT_EQ(phase(bridge.ask(link ? 5 : 4, "disconnect")), "disconnected");
        EXPECT_EQ(fs::is_symlink(path), link);
        if (link) {
            EXPECT_EQ(fs::read_symlink(path), stub);
        }
        EXPECT_EQ(resolver(), text);
    }
}

// The service killed at each step of following a rewrite: the restart leaves the other program's
// newest file, byte for byte, and nothing of ours.
class ResolverCrash : public Resolver {
protected:
    std::string service_program() const override { return E2E_CRASH_SERVICE; }
};

TEST_F(ResolverCrash, a_kill_while_following_a_rewrite_leaves_the_newest_file_after_the_restart) {
    {
        Bridge bridge(inst_);
        ASSERT_TRUE(server_peer(bridge));
    }
    const std::string log = inst_.data + "/../steps.log";
    const auto run = [&](std::map<std::string, std::string> env) {
        service_->stop();
        service_ = std::make_unique<Service>(lab_, inst_, std::move(env));
        return service_->start();
    };
    // The steps of following a rewrite, as this build names them.
    ASSERT_TRUE(run({{"LK_LAB_ETC", etc_}, {"LK_E2E_STEP_LOG", log}})) << service_->log();
    std::vector<std::string> points;
    {
        Bridge bridge(inst_);
        ASSERT_TRUE(healthy(bridge.ask(1, "connect", peer_config(lab_, true, false))));
        rewrite(true, lease(lab_, 0));
        ASSERT_TRUE(wait_for_tunnel_file_with("search corp.example lab.test")) << resolver();
        EXPECT_EQ(phase(bridge.ask(2, "disconnect")), "disconnected");
        std::istringstream lines(read_text(log));
        for (std::string line; std::getline(lines, line);) points.push_back(line);
    }
    std::vector<std::string> rewrite_points;
    for (const auto& p : points) {
        const std::string name = p.substr(p.find(' ') + 1);
        if (name.rfind("dns rewrite ", 0) == 0) rewrite_points.push_back(name);
    }
    ASSERT_EQ(rewrite_points, (std::vector<std::string>{"dns rewrite seen", "dns rewrite saved",
                                                        "dns rewrite recorded", "dns rewrite applied"}))
        << read_text(log);
    int n = 0;
    for (const auto& point : rewrite_points) {
        SCOPED_TRACE(point);
        std::printf("killed at %s\n", point.c_str());
        ASSERT_TRUE(run({{"LK_LAB_ETC", etc_}, {"LK_E2E_CRASH_AT_STEP", point}})) << service_->log();
        Bridge bridge(inst_);
        // The same connect as the points were learnt from.
        ASSERT_TRUE(healthy(bridge.ask(1, "connect", peer_config(lab_, true, false))));
        const std::string newest = lease(lab_, ++n);
        rewrite(n % 2 == 0, newest);
        EXPECT_EQ(service_->next_report(), "SIGNAL 9") << service_->log();
        service_->stop();
        ASSERT_TRUE(run({{"LK_LAB_ETC", etc_}})) << service_->log();
        EXPECT_EQ(resolver(), newest) << "the other program's newest file, byte for byte";
        EXPECT_EQ(dns_state_files(inst_.data), "");
        EXPECT_FALSE(fs::exists(inst_.journal()));
    }
}

// The data folder as a mount point of its own, in the service's mount namespace.
class StorageFault : public RoadTest {
protected:
    std::map<std::string, std::string> service_env() const override {
        return {{"LK_LAB_DATA", data_mount()}};
    }
    virtual std::string data_mount() const { return "bind"; }
    // The data folder as the service sees it.
    std::string data() const { return "/proc/" + std::to_string(service_->pid()) + "/root" + inst_.data; }
    CommandResult in_service_ns(const std::string& command) const {
        return shell("nsenter -t " + std::to_string(service_->pid()) + " -m sh -c " + quote(command));
    }
    bool server_peer(Bridge& bridge) {
        const json key = bridge.ask(1, "public_key");
        return key.value("ok", false) && add_server_peer(lab_, key["result"].value("public_key", ""));
    }
    std::string machine_resolver() const { return read_text("/etc/netns/" + lab_.ns_cli + "/resolv.conf"); }
};

TEST_F(StorageFault, a_data_folder_turned_read_only_while_connected) {
    Bridge bridge(inst_);
    ASSERT_TRUE(server_peer(bridge));
    ASSERT_TRUE(healthy(bridge.ask(2, "connect", peer_config(lab_, true, false))));
    ASSERT_EQ(in_service_ns("mount -o remount,bind,ro " + quote(inst_.data)).status, 0);

    const json down = bridge.ask(3, "disconnect");
    std::printf("disconnect: %s\n", down.dump().c_str());
    EXPECT_EQ(phase(down), "recovery_required");
    const std::string message = down["result"].value("message", "");
    EXPECT_NE(message.find("Read-only file system"), std::string::npos) << down.dump();
    EXPECT_NE(message.find("the DNS settings of the tunnel interface"), std::string::npos) << down.dump();
    EXPECT_EQ(machine_resolver(), baseline_.resolv_conf) << "the resolver file is the machine's own again";
    const auto routes = in_ns(lab_.ns_cli, "ip -4 route show table all").out;
    EXPECT_EQ(routes.find("proto 76"), std::string::npos) << routes;

    // Still read-only: the next connect says why it cannot start.
    const json again = bridge.ask(4, "connect", peer_config(lab_, true, false));
    std::printf("connect while read-only: %s\n", again.dump().c_str());
    EXPECT_FALSE(again.value("ok", true));
    EXPECT_NE(again.value("error_code", ""), "tunnel_luid_missing");
    EXPECT_NE(again.value("error", "").find("Read-only file system"), std::string::npos) << again.dump();
    EXPECT_EQ(machine_resolver(), baseline_.resolv_conf);

    // Writable again, no restart: a connect as any other, the tunnel's server named once.
    ASSERT_EQ(in_service_ns("mount -o remount,bind,rw " + quote(inst_.data)).status, 0);
    ASSERT_TRUE(healthy(bridge.ask(5, "connect", peer_config(lab_, true, false))));
    const std::string now = machine_resolver();
    const std::string line = "nameserver " + lab_.dns + "\n";
    EXPECT_NE(now.find(line), std::string::npos) << now;
    EXPECT_EQ(now.find(line), now.rfind(line)) << now;
    EXPECT_EQ(phase(bridge.ask(6, "disconnect")), "disconnected");
    EXPECT_EQ(dns_state_files(data()), "");
    EXPECT_FALSE(fs::exists(data() + "/Larkspire/recovery.jsonl"));
}

class FullDisk : public StorageFault {
protected:
    std::string data_mount() const override { return "tmpfs:256k"; }
};

TEST_F(FullDisk, a_disk_with_a_page_or_two_free) {
    Bridge bridge(inst_);
    ASSERT_TRUE(server_peer(bridge));
    for (const unsigned long pages : {1ul, 2ul}) {
        SCOPED_TRACE(std::to_string(pages) + " pages free");
        const std::string filler = data() + "/filler";
        struct statvfs fs_now {};
        ASSERT_EQ(statvfs(data().c_str(), &fs_now), 0);
        const unsigned long free_bytes = fs_now.f_bavail * fs_now.f_frsize;
        ASSERT_GT(free_bytes, pages * 4096);
        ASSERT_EQ(
            shell("fallocate -l " + std::to_string(free_bytes - pages * 4096) + " " + quote(filler)).status,
            0);

        const json up = bridge.ask(2, "connect", peer_config(lab_, true, false));
        std::printf("connect with %lu pages free: %s\n", pages, up.dump().c_str());
        EXPECT_FALSE(up.value("ok", true));
        EXPECT_NE(up.value("error", "").find("No space left on device"), std::string::npos) << up.dump();
        EXPECT_EQ(machine_resolver(), baseline_.resolv_conf)
            << "the resolver file is the machine's own again";
        EXPECT_EQ(dns_state_files(data()), "");
        EXPECT_FALSE(fs::exists(data() + "/Larkspire/recovery.jsonl"));

        fs::remove(filler);
        ASSERT_TRUE(healthy(bridge.ask(3, "connect", peer_config(lab_, true, false))));
        EXPECT_EQ(phase(bridge.ask(4, "disconnect")), "disconnected");
        EXPECT_EQ(dns_state_files(data()), "");
    }
}

// The data folder full while another program rewrites the resolver file: its file cannot be
// saved, and the tunnel's servers go on top of it all the same (its servers are the LAN's, which
// the tunnel's filters block), with one line that says what was lost. The disconnect puts back
// the file saved before the tunnel.
class FullDiskRewrite : public Resolver {
protected:
    std::map<std::string, std::string> service_env() const override {
        return {{"LK_LAB_ETC", etc_}, {"LK_LAB_DATA", "tmpfs:256k"}};
    }
    std::string data() const { return "/proc/" + std::to_string(service_->pid()) + "/root" + inst_.data; }
};

TEST_F(FullDiskRewrite, a_rewrite_on_a_full_disk_still_gets_the_tunnels_servers) {
    Bridge bridge(inst_);
    ASSERT_TRUE(server_peer(bridge));
    const json up = bridge.ask(2, "connect", peer_config(lab_, true, false));
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const std::string filler = data() + "/filler";
    struct statvfs fs_now {};
    ASSERT_EQ(statvfs(data().c_str(), &fs_now), 0);
    ASSERT_EQ(shell("fallocate -l " + std::to_string(fs_now.f_bavail * fs_now.f_frsize) + " " + quote(filler)).status, 0);
    ASSERT_EQ(statvfs(data().c_str(), &fs_now), 0);
    ASSERT_EQ(fs_now.f_bavail, 0u);

    rewrite(true, lease(lab_, 1));
    const bool followed = wait_for_tunnel_file_with("options timeout:1 attempts:2");
    std::printf("rewrite on a full disk: the tunnel's servers %s\n", followed ? "in the file" : "missing");
    EXPECT_TRUE(followed) << resolver();
    EXPECT_EQ(resolver().find(lab_.isp_dns), std::string::npos) << resolver();
    const int answered = answered_through_tunnel(16);
    std::printf("rewrite on a full disk: %d of 16 lookups answered through the tunnel\n", answered);
    EXPECT_EQ(answered, 16);
    EXPECT_EQ(phase(bridge.ask(3, "status")), "healthy");
    const std::string log = service_->log();
    const std::string told = "<3>dns rewrite not saved: dns_set_failed: ";
    EXPECT_NE(log.find(told), std::string::npos) << log;
    EXPECT_EQ(log.find(told), log.rfind(told)) << "one line: " << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;

    fs::remove(filler);
    EXPECT_EQ(phase(bridge.ask(4, "disconnect")), "disconnected");
    EXPECT_EQ(resolver(), machine_file_) << "the file saved before the tunnel";
    EXPECT_EQ(dns_state_files(data()), "");
}

}  // namespace

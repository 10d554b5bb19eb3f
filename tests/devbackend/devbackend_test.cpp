// The dev backend in-process on a free loopback port, with its clock under the test's control; its
// peers on a real wireguard-go server in a namespace of the test's own (root).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devbackend/jwt.h"
#include "devbackend/peers.h"
#include "devbackend/server.h"
#include "support/child_process.h"
#include "support/file_wait.h"
#include "support/network_namespace.h"
#include "support/temp_folder.h"

namespace {

using nlohmann::json;
using namespace devbackend;

// Used both as the seeded server's public key and as a device's WireGuard key.
const std::string kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

// Each test starts its own server in a temporary data folder. The server's clock runs on real time
// plus shiftMs, so a test can jump forward by assigning shiftMs.
class DevBackendTest : public ::testing::Test {
protected:
    // The server ends before its folder goes.
    void TearDown() override { server.reset(); }

    // Port 0 lets the system pick a free port, which is read back through port(). fresh is set on
    // every start. The default admin token "admin-secret" is the one the admin tests send.
    void start(Settings s = {}) {
        s.port = 0;
        s.dataDir = dir.string();
        s.fresh = true;
        if (s.adminToken.empty()) s.adminToken = "admin-secret";
        server = std::make_unique<DevServer>(s);
        // Installed before start so every timestamp the server takes includes the shift. shiftMs
        // is atomic because the server thread reads it while the test writes it.
        server->context().nowMillis = [this] { return realNow() + shiftMs.load(); };
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        server->runInBackground();
        // The client can only be built after start, once the port is known.
        http = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    }

    static std::int64_t realNow() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // The apikey header always carries the publishable key. The bearer defaults to that same key
    // for calls made before sign-in.
    httplib::Headers headers(const std::string& bearer = "dev-publishable-key") {
        return {{"apikey", "dev-publishable-key"}, {"Authorization", "Bearer " + bearer}};
    }
    std::pair<int, json> post(const std::string& path, const json& body,
                              const std::string& bearer = "dev-publishable-key") {
        // A null body is sent as an empty body, so endpoints that take no arguments can be called
        // with nullptr.
        auto r =
            http->Post(path.c_str(), headers(bearer), body.is_null() ? "" : body.dump(), "application/json");
        // Status 0 with a null body means no response arrived at all.
        if (!r) return {0, nullptr};
        // Parsing with exceptions off yields a discarded value for a non-JSON body instead of
        // throwing.
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    std::pair<int, json> get(const std::string& path, const std::string& bearer) {
        auto r = http->Get(path.c_str(), headers(bearer));
        if (!r) return {0, nullptr};
        return {r->status, json::parse(r->body, nullptr, false)};
    }

    // Reads the outbox file the server writes in its data folder. Later lines overwrite code, so
    // the newest code for the address wins, and the result is empty when none was sent.
    std::string lastCode(const std::string& email) {
        std::ifstream in(dir / "outbox.jsonl");
        std::string line, code;
        while (std::getline(in, line)) {
            const auto o = json::parse(line);
            if (o["email"] == email) code = o["code"];
        }
        return code;
    }
    // Requests a code, then verifies with the newest one, and returns the session body with its
    // tokens and user.
    json signIn(const std::string& email) {
        EXPECT_EQ(post("/auth/v1/otp", {{"email", email}}).first, 200);
        auto [status, session] =
            post("/auth/v1/verify", {{"type", "email"}, {"email", email}, {"token", lastCode(email)}});
        EXPECT_EQ(status, 200) << session.dump();
        return session;
    }

    // A server list of one server, "lab", whose peers are set through WG ({"interface", "netns"}); its
    // file.
    std::string seedOneServer(const json& wg) {
        // The seed lives beside the data folder, not inside it. The endpoint and key given here
        // come back in the peer answers that tests check.
        const std::string seed = folder.path + "/seed.json";
        std::ofstream(seed) << json{
            {"servers",
             {{{"location_code", "lab"},
               {"name", "Lab"},
               {"region_code", "DE"},
               {"endpoint", "10.99.0.1:51820"},
               {"server_public_key", kKey},
               {"dns", {"10.98.0.1"}},
               {"tunnel_subnet", "10.98.0.0/24"},
               {"wg", wg}}}}}.dump();
        return seed;
    }
    // A device of the signed-in user with KEY; its id.
    std::string registerDevice(const std::string& key, const std::string& token) {
        // Yields an empty id when registration fails, so a later step fails visibly instead of
        // throwing.
        return post("/functions/v1/register_device", {{"wg_public_key", key}}, token)
            .second.value("device_id", "");
    }
    json peerOf(const std::string& device, const std::string& location, const std::string& token) {
        return post("/functions/v1/create_or_get_peer", {{"device_id", device}, {"location_code", location}},
                    token)
            .second;
    }
    json provisionStatus(const json& peer, const std::string& token) {
        // Filters wg_peers by the peer's id and takes the first row's provision_status.
        return get("/rest/v1/wg_peers?select=provision_status&id=eq." + peer.value("peer_id", ""), token)
            .second[0]["provision_status"];
    }

    // Each provisioning job the server finished, (peer id, success), in order; a removal has no id.
    void watchProvisioning() {
        // The callback runs on the server's thread, so the list is guarded by jobsMu. It must be
        // installed before any peer is created, or early jobs go unrecorded.
        server->context().peers->setOnFinished([this](const std::string& id, bool ok) {
            std::lock_guard lock(jobsMu);
            finishedJobs.emplace_back(id, ok);
            jobsDone.notify_all();
        });
    }
    // The Nth finished job (from 1); ("", false) when it did not finish in time.
    std::pair<std::string, bool> finishedJob(size_t n) {
        std::unique_lock lock(jobsMu);
        // Waits up to the shared event limit for at least n jobs. A pair with an empty id and
        // false means a timeout, which a removal's empty id and false could not be told apart
        // from.
        if (!jobsDone.wait_for(lock, test_support::event_limit, [&] { return finishedJobs.size() >= n; }))
            return {"", false};
        return finishedJobs[n - 1];
    }

    // folder is declared before dir because dir is built from folder's path during member
    // initialisation.
    test_support::TempFolder folder{"lk-devbackend"};
    const std::filesystem::path dir = std::filesystem::path(folder.path) / "data";
    std::atomic<std::int64_t> shiftMs{0};
    std::unique_ptr<DevServer> server;
    std::unique_ptr<httplib::Client> http;
    std::mutex jobsMu;
    std::condition_variable jobsDone;
    std::vector<std::pair<std::string, bool>> finishedJobs;
};

// wireguard-go as a server in NS, its log in LOG; ended, and its control socket removed, with the
// object.
class WireguardGoServer {
public:
    WireguardGoServer(const test_support::NetworkNamespace& ns, const std::string& log)
        : ifname_(test_support::unique_name("d")), uapi_("/var/run/wireguard/" + ifname_ + ".sock") {
        // The socket directory may not exist yet on a fresh machine.
        std::filesystem::create_directories(uapi_.parent_path());
        child_ =
            std::make_unique<test_support::ChildProcess>(test_support::Launch({"wireguard-go", "-f", ifname_})
                                                             .in_netns(ns.fd())
                                                             .add_env("LOG_LEVEL=error")
                                                             .stdout_to(log)
                                                             .stderr_to(log));
        // The server counts as ready once its control socket appears within the wait.
        ready_ = test_support::wait_for_file(uapi_, [this] { return std::filesystem::exists(uapi_); });
    }
    ~WireguardGoServer() {
        // The child is reaped before the socket is removed.
        child_->signal(SIGTERM);
        (void)child_->wait();
        std::filesystem::remove(uapi_);
    }
    // Not copyable, because the object owns the child process and its socket.
    WireguardGoServer(const WireguardGoServer&) = delete;
    WireguardGoServer& operator=(const WireguardGoServer&) = delete;

    bool ready() const { return ready_; }
    const std::string& ifname() const { return ifname_; }

private:
    std::string ifname_;
    std::filesystem::path uapi_;
    std::unique_ptr<test_support::ChildProcess> child_;
    bool ready_ = false;
};

TEST_F(DevBackendTest, access_tokens_expire) {
    start();
    const json s = signIn("a@example.com");
    EXPECT_EQ(post("/functions/v1/get_entitlement", nullptr, s["access_token"]).first, 200);
    // Moves the server's clock one second past the token's lifetime, with expires_in given in
    // seconds.
    shiftMs = (s["expires_in"].get<std::int64_t>() + 1) * 1000;
    const auto [status, body] = post("/functions/v1/get_entitlement", nullptr, s["access_token"]);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(body["code"], "UNAUTHORIZED");
    // The table API refuses the expired token just as the functions do.
    EXPECT_EQ(get("/rest/v1/devices?select=id", s["access_token"]).first, 401);
}

TEST_F(DevBackendTest, codes_expire_and_only_the_newest_works) {
    start();
    post("/auth/v1/otp", {{"email", "c@example.com"}});
    const std::string first = lastCode("c@example.com");
    post("/auth/v1/otp", {{"email", "c@example.com"}});
    const std::string second = lastCode("c@example.com");
    // Two requests can yield the same code. The older code is only expected to be refused when
    // they differ.
    if (first != second) {
        EXPECT_EQ(
            post("/auth/v1/verify", {{"type", "email"}, {"email", "c@example.com"}, {"token", first}}).first,
            403);
    }
    // 601 seconds later even the newest code must be rejected as expired.
    shiftMs = 601 * 1000;
    const auto [status, body] =
        post("/auth/v1/verify", {{"type", "email"}, {"email", "c@example.com"}, {"token", second}});
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body["error_code"], "otp_expired");
}

TEST_F(DevBackendTest, refresh_tokens_rotate_and_a_reused_one_ends_the_session) {
    start();
    const json s = signIn("r@example.com");
    const auto [status, next] =
        post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", s["refresh_token"]}});
    ASSERT_EQ(status, 200);
    // Each refresh hands out a new refresh token.
    EXPECT_NE(next["refresh_token"], s["refresh_token"]);
    // Reusing an already-rotated token is refused.
    EXPECT_EQ(post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", s["refresh_token"]}}).first,
              400);
    // The reuse ended the session: the newer tokens stop working as well.
    EXPECT_EQ(
        post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", next["refresh_token"]}}).first,
        400);
    EXPECT_EQ(post("/functions/v1/get_entitlement", nullptr, next["access_token"]).first, 401);
}

TEST_F(DevBackendTest, requests_without_the_key_or_with_a_forged_token_are_refused) {
    start();
    const json s = signIn("k@example.com");
    auto r = http->Post("/functions/v1/list_servers", httplib::Headers{{"apikey", "wrong"}}, "",
                        "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    std::string token = s["access_token"];
    const size_t dot = token.find('.');
    // A token with valid-looking claims but signed with another secret.
    const std::string forged =
        jwtSign({{"sub", s["user"]["id"]}, {"session_id", "x"}, {"exp", 9999999999}}, "not-the-secret");
    EXPECT_EQ(post("/functions/v1/get_entitlement", nullptr, forged).first, 401);
    // The character two past the first dot lies in the payload. Swapping it for a different letter
    // breaks the signature while keeping the token's shape.
    token[dot + 2] = token[dot + 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(post("/functions/v1/get_entitlement", nullptr, token).first, 401);
}

TEST_F(DevBackendTest, admin_endpoints_need_the_admin_token) {
    start();
    auto r = http->Post("/admin/maintenance", httplib::Headers{{"Authorization", "Bearer guess"}},
                        R"({"maintenance_mode":true})", "application/json");
    ASSERT_TRUE(r);
    // A wrong bearer is refused with 403, and the check below shows the flag did not change.
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(post("/functions/v1/get_app_config", nullptr).second["config"]["maintenance_mode"], false);
    r = http->Post("/admin/maintenance", httplib::Headers{{"Authorization", "Bearer admin-secret"}},
                   R"({"maintenance_mode":true})", "application/json");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(post("/functions/v1/get_app_config", nullptr).second["config"]["maintenance_mode"], true);
}

TEST_F(DevBackendTest, table_reads_refuse_unknown_columns_and_operators) {
    start();
    const json s = signIn("t@example.com");
    const std::string t = s["access_token"];
    // Each malformed select, unknown operator, bad order direction and negative limit is refused.
    EXPECT_EQ(get("/rest/v1/devices?select=id;DROP TABLE users", t).first, 400);
    EXPECT_EQ(get("/rest/v1/devices?select=id&name=like.x", t).first, 400);
    EXPECT_EQ(get("/rest/v1/devices?select=id&order=name.sideways", t).first, 400);
    // A table outside those the API exposes is reported as not found.
    EXPECT_EQ(get("/rest/v1/users?select=*", t).first, 404);
    EXPECT_EQ(get("/rest/v1/devices?select=id&limit=-1", t).first, 400);
    // The quoted text in the eq filter is matched as a literal value and finds no rows.
    EXPECT_EQ(get("/rest/v1/devices?select=id&id=eq.1'%20OR%20'1'%3D'1", t).second, json::array());
}

TEST_F(DevBackendTest, peers_on_a_real_server_are_provisioned_with_wg_set) {
    const std::string log = folder.path + "/wg.log";
    const std::string seed = seedOneServer({{"interface", "lkwg0"}});
    ::setenv("LK_FAKE_WG_LOG", log.c_str(), 1);
    Settings s;
    s.seedFile = seed;
    s.wgProgram = LK_FAKE_WG;
    start(s);
    watchProvisioning();

    const std::string t = signIn("w@example.com")["access_token"];
    auto peerFor = [&](const std::string& key) { return peerOf(registerDevice(key, t), "lab", t); };
    auto statusOf = [&](const json& peer) { return provisionStatus(peer, t); };

    ::setenv("LK_FAKE_WG_RC", "0", 1);
    const json good = peerFor(kKey);
    EXPECT_EQ(good["status"], "pending");
    EXPECT_EQ(good["tunnel_ip"], "10.98.0.2/32");
    EXPECT_EQ(finishedJob(1), std::make_pair(good["peer_id"].get<std::string>(), true));
    EXPECT_EQ(statusOf(good), "provisioned");
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    // The server ran wg set with the seeded interface, the device key and the peer's /32.
    EXPECT_EQ(line, "set lkwg0 peer " + kKey + " allowed-ips 10.98.0.2/32");

    ::setenv("LK_FAKE_WG_RC", "1", 1);
    const json bad = peerFor("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=");
    // A nonzero exit from the fake program fails the job and marks the peer failed.
    EXPECT_EQ(finishedJob(2).second, false);
    EXPECT_EQ(statusOf(bad), "failed");
    ::unsetenv("LK_FAKE_WG_RC");
    std::filesystem::remove(seed);
    std::filesystem::remove(log);
}

// The peer lands on a real wireguard-go server in a namespace of the test's own, and revoking the
// device takes it off again.
TEST_F(DevBackendTest, a_device_peer_reaches_a_real_wireguard_server_and_leaves_it_on_revoke) {
    // Needs root for the namespace, and skips when a tool is missing.
    LK_REQUIRE_ROOT();
    for (const char* tool : {"wireguard-go", "wg", "ip"}) {
        if (test_support::sh(std::string("command -v ") + tool + " >/dev/null") != 0)
            GTEST_SKIP() << tool << " is not installed";
    }
    test_support::NetworkNamespace ns("dbk");
    ASSERT_TRUE(ns.ok());
    const WireguardGoServer wg(ns, folder.path + "/wireguard-go.log");
    ASSERT_TRUE(wg.ready()) << "wireguard-go did not start";
    const std::string ifname = wg.ifname();
    const auto server_peers = [&] {
        // Lists the server's peers as key, a tab, then allowed-ips, one per line.
        return test_support::sh_out(ns.exec() + "wg show " + ifname + " allowed-ips");
    };

    // The netns setting makes the server run wg inside the test's namespace.
    const std::string seed = seedOneServer({{"interface", ifname}, {"netns", ns.name()}});
    Settings s;
    s.seedFile = seed;
    start(s);
    watchProvisioning();

    const std::string t = signIn("provision@example.com")["access_token"];
    const std::string key = "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=";
    const std::string device = registerDevice(key, t);
    const json peer = peerOf(device, "lab", t);
    EXPECT_EQ(peer.value("server_public_key", ""), kKey) << peer.dump();
    EXPECT_EQ(peer.value("endpoint", ""), "10.99.0.1:51820") << peer.dump();
    EXPECT_EQ(finishedJob(1), std::make_pair(peer.value("peer_id", ""), true));
    EXPECT_EQ(provisionStatus(peer, t), "provisioned");
    // Exactly one peer is on the server: this device's key with its tunnel address.
    EXPECT_EQ(server_peers(), key + "\t" + peer.value("tunnel_ip", "") + "\n");

    // Revoking the device queues a removal job, which carries no peer id.
    EXPECT_EQ(post("/rest/v1/rpc/revoke_device", {{"p_device_id", device}}, t).first, 204);
    EXPECT_EQ(finishedJob(2).second, true);
    EXPECT_EQ(server_peers(), "");
}

TEST_F(DevBackendTest, notifications_keep_their_read_flag) {
    start();
    const std::string t = signIn("n@example.com")["access_token"];
    const auto add = [&](const json& extra) {
        json body = {{"email", "n@example.com"}};
        body.update(extra);
        auto r =
            http->Post("/admin/notifications", httplib::Headers{{"Authorization", "Bearer admin-secret"}},
                       body.dump(), "application/json");
        return r ? r->status : 0;
    };
    ASSERT_EQ(add({{"title", "read"}, {"is_read", true}, {"created_at", "2025-03-05T10:00:00.000Z"}}), 200);
    ASSERT_EQ(add({{"title", "unread"}, {"created_at", "2025-03-05T11:00:00.000Z"}}), 200);
    // is_read must be a boolean; a string is refused. The unread row above omits it and reads back
    // as false.
    EXPECT_EQ(add({{"title", "bad"}, {"is_read", "yes"}}), 400);
    const auto [status, rows] =
        get("/rest/v1/notifications?select=title,is_read&order=created_at.desc.nullslast", t);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(rows, json::parse(R"([{"title":"unread","is_read":false},{"title":"read","is_read":true}])"));
}

TEST_F(DevBackendTest, a_session_ended_by_an_unhealthy_tunnel_is_recorded_as_failed) {
    start();
    const std::string t = signIn("f@example.com")["access_token"];
    const std::string device =
        post("/functions/v1/register_device", {{"wg_public_key", kKey}}, t).second["device_id"];
    const json peer =
        post("/functions/v1/create_or_get_peer", {{"device_id", device}, {"location_code", "de-fra"}}, t)
            .second;
    // Three sessions, each ended with a different reason.
    for (const char* reason : {"user", "tunnel_unhealthy", "orphan_recovered"}) {
        const json started =
            post("/functions/v1/start_session", {{"peer_id", peer["peer_id"]}, {"device_id", device}}, t)
                .second;
        ASSERT_EQ(post("/functions/v1/end_session",
                       {{"session_id", started["session_id"]},
                        {"bytes_in", 10},
                        {"bytes_out", 20},
                        {"disconnect_reason", reason}},
                       t)
                      .first,
                  200);
    }
    const auto [status, rows] = post("/rest/v1/rpc/get_session_history", {{"p_limit", 100}}, t);
    ASSERT_EQ(status, 200);
    ASSERT_EQ(rows.size(), 3u);
    // Newest first.
    EXPECT_EQ(rows[0]["status"], "ended");
    // Only tunnel_unhealthy marks a session failed. The user and orphan_recovered reasons both
    // leave it ended.
    EXPECT_EQ(rows[1]["status"], "failed");
    EXPECT_EQ(rows[1]["disconnect_reason"], "tunnel_unhealthy");
    EXPECT_EQ(rows[2]["status"], "ended");
}

TEST_F(DevBackendTest, devices_are_renamed_and_revoked_only_by_their_owner) {
    start();
    const std::string t = signIn("d@example.com")["access_token"];
    const std::string other = signIn("e@example.com")["access_token"];
    const std::string id =
        post("/functions/v1/register_device", {{"wg_public_key", kKey}, {"device_name", "Old"}}, t)
            .second["device_id"];
    struct Case {
        json name;
        int status;
    };
    // The app's name field takes 80 characters; a multi-byte character counts once.
    const std::string eighty(80, 'x');
    std::string umlauts;
    for (int i = 0; i < 80; ++i) umlauts += "\u00e4";
    for (const Case& c : {Case{"  Laptop kerja  ", 204}, Case{eighty, 204}, Case{eighty + "x", 400},
                          Case{umlauts, 204}, Case{"   ", 400}, Case{5, 400}}) {
        EXPECT_EQ(post("/rest/v1/rpc/rename_device", {{"p_device_id", id}, {"p_name", c.name}}, t).first,
                  c.status)
            << c.name.dump();
    }
    // Another user's device looks absent, so both rename and revoke answer 404.
    EXPECT_EQ(post("/rest/v1/rpc/rename_device", {{"p_device_id", id}, {"p_name", "Mine"}}, other).first,
              404);
    EXPECT_EQ(post("/rest/v1/rpc/revoke_device", {{"p_device_id", id}}, other).first, 404);
    post("/rest/v1/rpc/rename_device", {{"p_device_id", id}, {"p_name", "  Laptop kerja  "}}, t);
    EXPECT_EQ(post("/rest/v1/rpc/revoke_device", {{"p_device_id", id}}, t).first, 204);
    const json rows = get("/rest/v1/devices?select=name,status,kicked_at", t).second;
    ASSERT_EQ(rows.size(), 1u);
    // The stored name is trimmed of its surrounding spaces.
    EXPECT_EQ(rows[0]["name"], "Laptop kerja");
    EXPECT_EQ(rows[0]["status"], "revoked");
    // Revoking stamps kicked_at.
    EXPECT_TRUE(rows[0]["kicked_at"].is_string());
    // A revoked device gets no tunnel.
    EXPECT_EQ(post("/functions/v1/create_or_get_peer", {{"device_id", id}, {"location_code", "de-fra"}}, t)
                  .second["code"],
              "DEVICE_REVOKED");
}

TEST(WgSet, arguments_name_the_interface_peer_and_address) {
    // An address becomes an allowed-ips entry with /32 added. With no address the peer is removed
    // instead, and a netns setting wraps the command in ip netns exec.
    EXPECT_EQ(wgSetArgs("wg", "ip", {{"interface", "wg0"}}, kKey, std::string("10.0.0.2")),
              (std::vector<std::string>{"wg", "set", "wg0", "peer", kKey, "allowed-ips", "10.0.0.2/32"}));
    EXPECT_EQ(
        wgSetArgs("wg", "ip", {{"interface", "wg0"}, {"netns", "srv"}}, kKey, std::nullopt),
        (std::vector<std::string>{"ip", "netns", "exec", "srv", "wg", "set", "wg0", "peer", kKey, "remove"}));
}

TEST(WgSet, fake_program_runs_and_reports_its_status) {
    const test_support::TempFolder folder("lk-fake-wg");
    const std::string log = folder.path + "/wg.log";
    ::setenv("LK_FAKE_WG_LOG", log.c_str(), 1);
    ::setenv("LK_FAKE_WG_RC", "0", 1);
    // runProgram returns the program's exit status.
    EXPECT_EQ(runProgram({LK_FAKE_WG, "set", "wg0"}), 0);
    ::setenv("LK_FAKE_WG_RC", "3", 1);
    EXPECT_EQ(runProgram({LK_FAKE_WG, "set", "wg0"}), 3);
    ::unsetenv("LK_FAKE_WG_RC");
    // A program that cannot be started yields -1.
    EXPECT_EQ(runProgram({"/nonexistent/wg"}), -1);
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    // The log holds the arguments after the program's own path.
    EXPECT_EQ(line, "set wg0");
}

TEST(TunnelAddresses, are_handed_out_in_order_until_the_subnet_is_full) {
    // Addresses are handed out from .2 upward, skipping those already taken.
    EXPECT_EQ(nextTunnelIp("10.1.0.0/24", {}), "10.1.0.2");
    EXPECT_EQ(nextTunnelIp("10.1.0.0/24", {"10.1.0.2", "10.1.0.3"}), "10.1.0.4");
    // In the /30, with .2 taken, no address is left to hand out.
    EXPECT_EQ(nextTunnelIp("10.1.0.0/30", {"10.1.0.2"}), std::nullopt);
    // A subnet without a prefix length, or with an octet above 255, yields no address.
    EXPECT_EQ(nextTunnelIp("10.1.0.0", {}), std::nullopt);
    EXPECT_EQ(nextTunnelIp("300.1.0.0/24", {}), std::nullopt);
}

TEST(Jwt, signed_tokens_verify_until_they_expire) {
    const std::string t = jwtSign({{"sub", "u"}, {"exp", 1000}}, "secret-1");
    // A token is valid while now is below exp: at 999 it passes, and at exactly 1000 it is
    // expired.
    EXPECT_TRUE(jwtVerify(t, "secret-1", 999).has_value());
    EXPECT_FALSE(jwtVerify(t, "secret-1", 1000).has_value());
    EXPECT_FALSE(jwtVerify(t, "secret-2", 999).has_value());
    // A trailing change to the signature, a token with two parts, and a token without exp are all
    // refused.
    EXPECT_FALSE(jwtVerify(t + "x", "secret-1", 999).has_value());
    EXPECT_FALSE(jwtVerify("a.b", "secret-1", 999).has_value());
    EXPECT_FALSE(jwtVerify(jwtSign({{"sub", "u"}}, "secret-1"), "secret-1", 0).has_value());  // no "exp"
}

TEST(Settings, bad_command_lines_are_refused_with_a_reason) {
    const struct {
        std::vector<const char*> args;
        const char* reason;
    } table[] = {
        {{"x", "--port", "70000"}, "--port"},
        {{"x", "--port"}, "needs a value"},
        {{"x", "--what"}, "unknown argument"},
        {{"x", "--jwt-secret", "short"}, "at least 8"},
    };
    for (const auto& row : table) {
        std::vector<char*> argv;
        // The first argument plays the program name. The cast is needed because parseSettings
        // takes char*, the same type main receives.
        for (const char* a : row.args) argv.push_back(const_cast<char*>(a));
        std::string error;
        EXPECT_FALSE(parseSettings(static_cast<int>(argv.size()), argv.data(), &error).has_value());
        // The error text must name the reason, not just report failure.
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
}

}  // namespace

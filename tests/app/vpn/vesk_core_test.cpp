/*
 * Tests VeskCore, which runs the bridge program as a child process and exchanges one JSON line per
 * request with it, along with the records it reads and writes. The record tests parse status and
 * stats objects and write PeerConfig. The BridgeLookup tests check where the bridge binary is
 * searched for and restore the environment variable afterwards. The CoreWithFakeBridge tests
 * script a FakeBridge's reply to each command and read back the lines it received. Request ids
 * count from one for each VeskCore, and the first request starts the child, which sends "health"
 * before anything else. Wire samples shared with other tests pin the exact line shapes.
 */
#include "src/vesk_core.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include "support/vpn/vpn_test_support.h"
#include "support/wire_sample.h"

using vpntest::awaitTask;
using vpntest::FakeBridge;

namespace {

// Text that is not a JSON object gives an empty object.
QJsonObject obj(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

// A healthy, connected status with stats, used as the scripted reply wherever a full status is
// needed.
const char kHealthy[] =
    R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":10,"tx_bytes":20,"last_handshake_sec":5}})";

// The peer of the wire samples' connect request, with a backend peer id that is never sent.
PeerConfig samplePeer() {
    // peerId is set although toJson leaves it out, so the written line holds nine members.
    PeerConfig c;
    c.peerId = QStringLiteral("peer-1");
    c.tunnelIp = QStringLiteral("10.66.0.2/32");
    c.dns = {QStringLiteral("10.66.0.1"), QStringLiteral("1.1.1.1")};
    c.endpoint = QStringLiteral("vpn.example.net:51820");
    c.serverPublicKey = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    c.allowedIps = {QStringLiteral("0.0.0.0/0")};
    c.persistentKeepalive = 25;
    c.mtu = 1280;
    return c;
}

// Waits for a process to end, through a pidfd (an event, not a pause).
bool waitForExit(qint64 pid, int timeoutMs) {
    // pidfd_open gives a descriptor that poll reports readable once the process has exited.
    // Failing to open it counts as the process being gone already.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return true;  // already gone
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    ::close(fd);
    // True only if the exit was seen within timeoutMs. A poll that times out returns 0.
    return n == 1;
}

}  // namespace

// --- records ---

TEST(TunnelStatusFromJson, reads_phase_connected_stats_and_message) {
    struct Case {
        const char* json;
        TunnelPhase phase;
        bool connected;
        qint64 rx;
        std::optional<QString> message;
    };
    // connected is true only for phase "healthy" with a boolean true, so "preparing" with true and
    // the string "true" both read false. An unknown or missing phase reads as disconnected. rx
    // 12.9 truncates to 12, non-object stats give zeros, and a null message gives no message.
    const Case cases[] = {
        {kHealthy, TunnelPhase::healthy, true, 10, std::nullopt},
        {R"({"phase":"healthy","connected":false})", TunnelPhase::healthy, false, 0, std::nullopt},
        {R"({"phase":"preparing","connected":true})", TunnelPhase::preparing, false, 0, std::nullopt},
        {R"({"phase":"waiting_handshake"})", TunnelPhase::waitingHandshake, false, 0, std::nullopt},
        {R"({"phase":"rolling_back","message":"x"})", TunnelPhase::rollingBack, false, 0,
         QStringLiteral("x")},
        {R"({"phase":"recovery_required"})", TunnelPhase::recoveryRequired, false, 0, std::nullopt},
        {R"({"phase":"disconnecting"})", TunnelPhase::disconnecting, false, 0, std::nullopt},
        {R"({"phase":"warp_speed","connected":true})", TunnelPhase::disconnected, false, 0, std::nullopt},
        {R"({"connected":true})", TunnelPhase::disconnected, false, 0, std::nullopt},
        {R"({"phase":"healthy","connected":"true"})", TunnelPhase::healthy, false, 0, std::nullopt},
        {R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":12.9}})", TunnelPhase::healthy, true, 12,
         std::nullopt},
        {R"({"phase":"healthy","connected":true,"stats":[1]})", TunnelPhase::healthy, true, 0, std::nullopt},
        {R"({"phase":"disconnected","message":null})", TunnelPhase::disconnected, false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto s = TunnelStatus::fromJson(obj(c.json));
        ASSERT_TRUE(s) << c.json;
        EXPECT_EQ(s->phase, c.phase) << c.json;
        EXPECT_EQ(s->connected, c.connected) << c.json;
        EXPECT_EQ(s->stats.rxBytes, c.rx) << c.json;
        EXPECT_EQ(s->message, c.message) << c.json;
    }
}

TEST(TunnelStatsFromJson, truncates_defaults_and_refuses_non_numbers) {
    // Fractions truncate, and null or missing members give 0. A string where a number belongs
    // refuses the whole record.
    const auto s = TunnelStats::fromJson(obj(R"({"rx_bytes":12.9,"tx_bytes":null})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rxBytes, 12);
    EXPECT_EQ(s->txBytes, 0);
    EXPECT_EQ(s->lastHandshakeSec, 0);
    EXPECT_FALSE(TunnelStats::fromJson(obj(R"({"tx_bytes":"5"})")));
}

TEST(PeerConfigToJson, writes_the_nine_members_in_order) {
    const PeerConfig c = samplePeer();
    // The line must match byte for byte. Without arguments the kill switch is on and LAN access is
    // off.
    EXPECT_EQ(c.toJson().compact(),
              QByteArray(R"({"tunnel_ip":"10.66.0.2/32","dns":["10.66.0.1","1.1.1.1"],)"
                         R"("endpoint":"vpn.example.net:51820",)"
                         R"("server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                         R"("allowed_ips":["0.0.0.0/0"],"persistent_keepalive":25,"mtu":1280,)"
                         R"("kill_switch_enabled":true,"allow_lan":false})"));
    // toJson(false, true) turns the kill switch off and LAN access on.
    EXPECT_TRUE(c.toJson(false, true).compact().endsWith(R"("kill_switch_enabled":false,"allow_lan":true})"));
}

// --- finding the bridge ---

class BridgeLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is saved here so TearDown can restore it, leaving each test free to set it.
        old_ = qgetenv("LARKSPIRE_VESK_CORE");
        options_.appDir = tmp_.filePath(QStringLiteral("app"));
        options_.workDir = tmp_.filePath(QStringLiteral("work"));
        QDir().mkpath(options_.appDir);
        QDir().mkpath(options_.workDir);
    }
    void TearDown() override { qputenv("LARKSPIRE_VESK_CORE", old_); }
    // Writes a small shell script, gives the owner execute permission only when asked, and returns
    // the absolute path that results are compared with.
    QString makeFile(const QString& path, bool executable) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        f.close();
        f.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                    : QFile::ReadOwner | QFile::WriteOwner);
        return QFileInfo(path).absoluteFilePath();
    }
    QTemporaryDir tmp_;
    VeskCoreOptions options_;
    QByteArray old_;
};

TEST_F(BridgeLookup, empty_variable_starts_at_the_app_folder) {
    // An empty variable adds no candidate, so the list of five starts with the app folder,
    // followed by the work folder's build path.
    qputenv("LARKSPIRE_VESK_CORE", "");
    const QStringList c = bridgeCandidates(options_);
    ASSERT_EQ(c.size(), 5);
    EXPECT_EQ(c[0], options_.appDir + QStringLiteral("/larkspire_desktop_core"));
    EXPECT_EQ(c[1], options_.workDir +
                        QStringLiteral("/build/apps/desktop/native/src/bridge/larkspire_desktop_core"));
}

TEST_F(BridgeLookup, variable_comes_first_but_must_be_an_executable_file) {
    // An executable named by the variable wins even though the app folder also holds one.
    const QString inApp = makeFile(options_.appDir + QStringLiteral("/larkspire_desktop_core"), true);
    qputenv("LARKSPIRE_VESK_CORE", makeFile(tmp_.filePath(QStringLiteral("mine")), true).toUtf8());
    EXPECT_EQ(*findBridgeExecutable(options_), tmp_.filePath(QStringLiteral("mine")));

    // A data file or a folder of that name is passed over.
    qputenv("LARKSPIRE_VESK_CORE", makeFile(tmp_.filePath(QStringLiteral("data")), false).toUtf8());
    EXPECT_EQ(*findBridgeExecutable(options_), inApp);
    // A folder is skipped the same way.
    qputenv("LARKSPIRE_VESK_CORE", tmp_.path().toUtf8());
    EXPECT_EQ(*findBridgeExecutable(options_), inApp);
}

// Only the build-release candidate exists, so the lookup reaches it after every other candidate
// misses.
TEST_F(BridgeLookup, developer_build_folder_is_found_last) {
    qputenv("LARKSPIRE_VESK_CORE", "");
    const QString dev =
        makeFile(options_.workDir +
                     QStringLiteral("/build-release/apps/desktop/native/src/bridge/larkspire_desktop_core"),
                 true);
    EXPECT_EQ(*findBridgeExecutable(options_), dev);
}

TEST_F(BridgeLookup, nothing_found_gives_the_not_found_text) {
    // The variable names a file that does not exist, and the app and work folders are empty, so no
    // candidate is left.
    qputenv("LARKSPIRE_VESK_CORE", tmp_.filePath(QStringLiteral("missing")).toUtf8());
    const auto r = findBridgeExecutable(options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), QStringLiteral("Bad state: Vesk core binary not found. Jalankan "
                                               "scripts/run_macos.sh atau set LARKSPIRE_VESK_CORE."));
}

// --- talking to the bridge ---

class CoreWithFakeBridge : public ::testing::Test {
protected:
    // Requests time out after 500 ms and connects after 1500 ms. The 900 ms delays in the scripts
    // fall between the two.
    VeskCoreOptions fast() {
        VeskCoreOptions o;
        o.connectTimeoutMs = 1500;
        o.requestTimeoutMs = 500;
        o.shutdownTimeoutMs = 500;
        return o;
    }
    FakeBridge bridge_;
};

TEST_F(CoreWithFakeBridge, numbers_requests_from_one_and_sends_empty_payloads) {
    // The scripted replies answer the status and stats requests, and start() itself sends health
    // first.
    bridge_.script(QByteArray("status ok ") + kHealthy + "\nstats ok {\"rx_bytes\":7}\n");
    VeskCore core;
    ASSERT_TRUE(awaitTask(core.start()));
    const auto status = awaitTask(core.status());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->healthyAndConnected());
    EXPECT_EQ(awaitTask(core.stats())->rxBytes, 7);
    const auto lines = bridge_.received();
    // Expect health, status and stats with ids 1, 2 and 3, each with an empty payload object.
    ASSERT_EQ(lines.size(), 3);
    const char* commands[] = {"health", "status", "stats"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].value(QStringLiteral("id")).toInt(), i + 1);
        EXPECT_EQ(lines[i].value(QStringLiteral("command")).toString(), QLatin1String(commands[i]));
        EXPECT_EQ(lines[i].value(QStringLiteral("payload")).toObject(), QJsonObject());
    }
}

TEST_F(CoreWithFakeBridge, connect_sends_the_peer_config) {
    bridge_.script(QByteArray("connect ok ") + kHealthy + "\n");
    VeskCore core;
    PeerConfig c;
    c.tunnelIp = QStringLiteral("10.0.0.2/32");
    c.dns = {QStringLiteral("10.0.0.1")};
    c.allowedIps = {QStringLiteral("0.0.0.0/0")};
    // With these arguments the payload carries allow_lan true and kill_switch_enabled false. It
    // has nine members and no peer id, and txBytes 20 comes from kHealthy.
    const auto s = awaitTask(core.connect(c, true, false));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stats.txBytes, 20);
    const QJsonObject payload = bridge_.received().last().value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(payload.value(QStringLiteral("tunnel_ip")).toString(), QStringLiteral("10.0.0.2/32"));
    EXPECT_EQ(payload.value(QStringLiteral("allow_lan")).toBool(), true);
    EXPECT_EQ(payload.value(QStringLiteral("kill_switch_enabled")).toBool(), false);
    EXPECT_EQ(payload.size(), 9);
}

// --- the wire samples ---

namespace {

// The bridge's lines of the wire samples, which the service's and the bridge's tests read as well.
QByteArray wireSample(const char* name) {
    return QByteArray::fromStdString(test_support::wire_sample(name));
}

// The line with its leading id member ({"id":N,...}) given `id` as its value.
QByteArray withId(QByteArray line, const QByteArray& id) {
    // Replaces the digits after the leading id: with "7", {"id":12,"a":1} becomes {"id":7,"a":1}.
    // A line that does not start that way is returned unchanged.
    const QByteArray head = "{\"id\":";
    if (!line.startsWith(head)) return line;
    qsizetype end = head.size();
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    return line.replace(head.size(), end - head.size(), id);
}

}  // namespace

TEST_F(CoreWithFakeBridge, sends_the_sample_request_lines) {
    // Health takes id 1, so status and connect go out as 2 and 3. withId rewrites them to the
    // samples' 7 and 8, so only the content is compared.
    bridge_.script(QByteArray("status ok {}\nconnect ok {}\n"));
    VeskCore core;
    ASSERT_TRUE(awaitTask(core.status()));
    ASSERT_TRUE(awaitTask(core.connect(samplePeer(), false, true)));
    const QList<QByteArray> lines = bridge_.receivedLines();
    ASSERT_EQ(lines.size(), 3);  // the start's health first
    EXPECT_EQ(withId(lines[1], "7"), wireSample("bridge-status-request.json"));
    EXPECT_EQ(withId(lines[2], "8"), wireSample("bridge-connect-request.json"));
}

// The status answer's shape is the service's sample: `VeskCore` reads it as the bridge
// hands it on, and reads the service's own result the same way.
TEST_F(CoreWithFakeBridge, reads_the_sample_status_answers) {
    struct Case {
        const char* line;     // the bridge's answer line
        const char* service;  // the service's answer it came from
        TunnelPhase phase;
        bool connected;
        TunnelStats stats;
        std::optional<QString> message;
    };
    const Case cases[] = {
        {"bridge-status-answer.json",
         "service-status-answer.json",
         TunnelPhase::healthy,
         true,
         {10, 20, 1700000000},
         std::nullopt},
        {"bridge-lost-status-answer.json",
         "service-lost-status-answer.json",
         TunnelPhase::waitingHandshake,
         false,
         {30, 40, 1699999000},
         QStringLiteral("WireGuard handshake not authenticated or has expired")},
    };
    // Every member `VeskCore` reads from a status and its stats: a member the service adds
    // to its answer and the app does not read fails here, and so does one it no longer sends.
    const QSet<QString> statusMembers{QStringLiteral("phase"), QStringLiteral("connected"),
                                      QStringLiteral("stats"), QStringLiteral("message")};
    const QSet<QString> statsMembers{QStringLiteral("rx_bytes"), QStringLiteral("tx_bytes"),
                                     QStringLiteral("last_handshake_sec")};
    QSet<QString> sent;
    for (const Case& c : cases) {
        const auto expectCase = [&c](const Result<TunnelStatus>& s, const char* from) {
            ASSERT_TRUE(s) << from << ": " << s.error().text().toStdString();
            EXPECT_EQ(s->phase, c.phase) << from;
            EXPECT_EQ(s->connected, c.connected) << from;
            EXPECT_EQ(s->stats.rxBytes, c.stats.rxBytes) << from;
            EXPECT_EQ(s->stats.txBytes, c.stats.txBytes) << from;
            EXPECT_EQ(s->stats.lastHandshakeSec, c.stats.lastHandshakeSec) << from;
            EXPECT_EQ(s->message, c.message) << from;
        };
        const QByteArray line = wireSample(c.line);
        // "{id}" goes where the sample's number was, so the raw line answers whatever id the
        // request carried.
        bridge_.script("status raw " + withId(line, "{id}") + "\n");
        VeskCore core;
        expectCase(awaitTask(core.status()), c.line);

        // The service's sample wraps the status under "result", and it must read the same as the
        // bridge's line.
        const QJsonObject result = QJsonDocument::fromJson(wireSample(c.service))
                                       .object()
                                       .value(QStringLiteral("result"))
                                       .toObject();
        expectCase(TunnelStatus::fromJson(result), c.service);
        // Every member the service sends must be one the app reads. The union across cases,
        // checked at the end, must cover all four members.
        for (const QString& name : result.keys()) {
            EXPECT_TRUE(statusMembers.contains(name)) << c.service << ": " << name.toStdString();
            sent.insert(name);
        }
        const QStringList statsSent = result.value(QStringLiteral("stats")).toObject().keys();
        // The stats members must be exactly the three the app reads, with none extra and none
        // missing.
        EXPECT_EQ(QSet<QString>(statsSent.begin(), statsSent.end()), statsMembers) << c.service;
    }
    EXPECT_EQ(sent, statusMembers);
}

// The service writes its phases by the names of this sample: each reads as its own phase here, and
// only "disconnected" reads as the phase an unknown name falls back to.
TEST(WireSamplePhases, every_service_phase_name_reads_as_its_own_phase) {
    // All seven names must read as distinct phases, which the set size checks.
    const QJsonArray names = QJsonDocument::fromJson(wireSample("tunnel-phase-names.json")).array();
    ASSERT_EQ(names.size(), 7);
    QSet<int> phases;
    for (const QJsonValue& name : names) {
        const TunnelPhase phase = phaseFromWire(name.toString());
        EXPECT_EQ(phase == TunnelPhase::disconnected, name.toString() == QStringLiteral("disconnected"))
            << name.toString().toStdString();
        phases.insert(static_cast<int>(phase));
    }
    EXPECT_EQ(phases.size(), names.size());
}

TEST_F(CoreWithFakeBridge, reads_the_sample_failure_answer) {
    // A failure answer's message becomes the error text after "Bad state: ".
    bridge_.script("connect raw " + withId(wireSample("bridge-busy-answer.json"), "{id}") + "\n");
    VeskCore core;
    const auto s = awaitTask(core.connect(PeerConfig{}, false, true));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), QStringLiteral("Bad state: Tunnel is in use by another user session"));
}

TEST_F(CoreWithFakeBridge, replies_without_result_or_error_and_stray_lines) {
    // The two @start lines answer no request (id 0, then non-JSON) and are dropped. ok without a
    // result reads as a default, disconnected status. ok false without an error gives the generic
    // failure. A non-string public key fails, and a fail line's text is kept as is.
    bridge_.script(
        "@start raw {\"id\":0,\"protocol_version\":1,\"ok\":false,\"error\":\"x\"}\n"
        "@start raw this is not json\n"
        "status raw {\"id\":{id},\"ok\":true}\n"
        "stats raw {\"id\":{id},\"ok\":false}\n"
        "public_key ok {\"public_key\":42}\n"
        "disconnect fail handshake_timeout: no handshake\n");
    VeskCore core;
    const auto status = awaitTask(core.status());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->phase, TunnelPhase::disconnected);
    const auto stats = awaitTask(core.stats());
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().text(), QStringLiteral("Bad state: Vesk core failed"));
    EXPECT_FALSE(awaitTask(core.publicKey()));
    const auto d = awaitTask(core.disconnect());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), QStringLiteral("Bad state: handshake_timeout: no handshake"));
}

TEST_F(CoreWithFakeBridge, time_out_forgets_the_id_and_a_late_reply_is_ignored) {
    // The status reply comes after 900 ms, past the 500 ms limit, so status times out. Its late
    // line then arrives first, but its id was forgotten, so it cannot complete the stats request.
    bridge_.script(QByteArray("status after 900 ok ") + kHealthy + "\nstats ok {\"rx_bytes\":3}\n");
    VeskCore core(fast());
    const auto late = awaitTask(core.status());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), QStringLiteral("TimeoutException: Vesk core did not respond"));
    // The late status answer arrives before this one and must not complete it.
    const auto stats = awaitTask(core.stats());
    ASSERT_TRUE(stats) << stats.error().text().toStdString();
    EXPECT_EQ(stats->rxBytes, 3);
}

TEST_F(CoreWithFakeBridge, connect_waits_longer_than_other_commands) {
    // 900 ms is within connect's limit but past the status limit.
    bridge_.script(QByteArray("connect after 900 ok ") + kHealthy + "\nstatus after 900 ok {}\n");
    VeskCore core(fast());
    EXPECT_TRUE(awaitTask(core.connect(PeerConfig{}, false, true)));
    EXPECT_FALSE(awaitTask(core.status()));
}

TEST_F(CoreWithFakeBridge, child_exit_fails_open_requests_and_the_next_starts_a_new_child) {
    // The child exits on the status line, so both requests still open at that moment fail.
    bridge_.script("status exit 3\n");
    VeskCore core;
    ASSERT_TRUE(awaitTask(core.start()));
    const qint64 firstPid = core.childPid();
    const auto a = core.status();
    const auto b = core.stats();  // waits behind the status line and is open when the child dies
    const auto ra = awaitTask(a);
    const auto rb = awaitTask(b);
    ASSERT_FALSE(ra);
    ASSERT_FALSE(rb);
    EXPECT_EQ(ra.error().text(), QStringLiteral("Bad state: Vesk core stopped"));
    EXPECT_EQ(rb.error().text(), QStringLiteral("Bad state: Vesk core stopped"));
    EXPECT_FALSE(core.running());

    // The next request starts a new child. The first child saw ids 1 to 3 (health, status, stats),
    // and numbering goes on with 4 for the new health and 5 for the status.
    bridge_.script("status ok {}\n");
    ASSERT_TRUE(awaitTask(core.status()));
    EXPECT_NE(core.childPid(), firstPid);
    // The new child's start sends "health" first, and the numbering went on.
    const auto lines = bridge_.received();
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[lines.size() - 2].value(QStringLiteral("command")).toString(), QStringLiteral("health"));
    EXPECT_EQ(lines[lines.size() - 2].value(QStringLiteral("id")).toInt(), 4);
    EXPECT_EQ(lines.last().value(QStringLiteral("id")).toInt(), 5);
}

TEST_F(CoreWithFakeBridge, overlapping_first_requests_share_one_start) {
    // Both calls come before the start finishes, so they share one start and one health.
    bridge_.script("status ok {}\n");
    VeskCore core;
    const auto a = core.status();
    const auto b = core.status();
    EXPECT_TRUE(awaitTask(a));
    EXPECT_TRUE(awaitTask(b));
    EXPECT_EQ(bridge_.commands(), (QStringList{"health", "status", "status"}));
}

TEST_F(CoreWithFakeBridge, failed_health_fails_start_but_keeps_the_child) {
    // The failed health fails start() with its text but keeps the child, so the next status is
    // sent without a second health.
    bridge_.script("health fail service not running\nstatus ok {}\n");
    VeskCore core;
    const auto r = awaitTask(core.start());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), QStringLiteral("Bad state: service not running"));
    EXPECT_TRUE(core.running());
    EXPECT_TRUE(awaitTask(core.status()));
    EXPECT_EQ(bridge_.commands(), (QStringList{"health", "status"}));
}

TEST_F(CoreWithFakeBridge, malformed_utf8_fails_the_open_requests) {
    // A line that is not UTF-8 fails the open status request, and the next line is read normally.
    bridge_.script("status raw \xff\xfe\nstats ok {}\n");
    VeskCore core;
    EXPECT_FALSE(awaitTask(core.status()));
    EXPECT_TRUE(awaitTask(core.stats()));
}

TEST_F(CoreWithFakeBridge, dispose_asks_for_shutdown_and_the_child_ends) {
    // With no script the fake answers shutdown and exits, and waitForExit allows up to 5 s.
    VeskCore core(fast());
    ASSERT_TRUE(awaitTask(core.start()));
    const qint64 pid = core.childPid();
    EXPECT_TRUE(awaitTask(core.dispose()));
    EXPECT_FALSE(core.running());
    EXPECT_TRUE(waitForExit(pid, 5000));
    EXPECT_EQ(bridge_.commands().last(), QStringLiteral("shutdown"));
}

TEST_F(CoreWithFakeBridge, dispose_kills_a_bridge_that_does_not_answer_shutdown) {
    // The fake never answers shutdown, so dispose waits out its 500 ms limit, ends the child
    // itself, and still succeeds.
    bridge_.script("shutdown silent\n");
    VeskCore core(fast());
    ASSERT_TRUE(awaitTask(core.start()));
    const qint64 pid = core.childPid();
    EXPECT_TRUE(awaitTask(core.dispose()));
    EXPECT_FALSE(core.running());
    EXPECT_TRUE(waitForExit(pid, 5000));
}

TEST_F(CoreWithFakeBridge, missing_bridge_fails_every_request_with_the_not_found_text) {
    // Empty folders and an empty variable leave no bridge to find, so even the first request fails
    // with the not-found message.
    QTemporaryDir empty;
    qputenv("LARKSPIRE_VESK_CORE", "");
    VeskCoreOptions o;
    o.appDir = empty.path();
    o.workDir = empty.path();
    VeskCore core(o);
    const auto r = awaitTask(core.status());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.startsWith(QStringLiteral("Vesk core binary not found.")));
}

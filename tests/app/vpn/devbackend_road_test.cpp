// The whole app side of a connect against the dev backend on loopback: device registration,
// server list, peer provisioning, the session record, with the scripted bridge as the child.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/preferences.h"
#include "shared/services/device_service.h"
#include "src/peer_provisioner.h"
#include "src/vesk_core.h"
#include "src/vpn_controller.h"
#include "support/app/app_test_support.h"
#include "support/vpn/vpn_test_support.h"

using vpntest::awaitTask;

namespace {

// Status answers for the bridge scripts; the stats inside kUp differ from the stats rules'
// numbers, so the record's byte counts show which answer they came from.
const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
const QByteArray kUp = R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":10,"tx_bytes":20}})";
// A fixed public key string, used for device registration and as a server key.
const char kKey[] = "mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=";

// Reads up to 100 session history rows through the backend RPC, as the signed-in client sees them.
QJsonArray history(BackendClient& client) {
    return apptest::await(
               client.rpc(QStringLiteral("get_session_history"), {{QStringLiteral("p_limit"), 100}}))
        .data.toArray();
}

}  // namespace

TEST(DevBackendRoad, connect_records_and_closes_the_session) {
    apptest::DevBackend backend;
    ASSERT_TRUE(backend.started()) << backend.startError().toStdString();
    auto client = backend.client();
    ASSERT_TRUE(backend.signIn(*client, QStringLiteral("road@example.com")));

    vpntest::FakeBridge bridge;
    // Status reads disconnected once and healthy afterwards; the last rule answers public_key with
    // kKey.
    bridge.script("status ok " + kDown + "\nstatus ok " + kUp + "\nconnect ok " + kUp +
                  "\nstats ok {\"rx_bytes\":4096,\"tx_bytes\":1024}\ndisconnect ok " + kDown +
                  "\npublic_key ok {\"public_key\":\"" + kKey + "\"}\n");
    QTemporaryDir tmp;
    Preferences prefs(tmp.filePath(QStringLiteral("prefs.ini")));
    // The core finds the scripted bridge through the program variable FakeBridge set.
    VeskCore core;
    SupabasePeerProvisioner provisioner(client.get());
    PingService pings(PingOptions{{1}, 300, 5});
    VpnControllerOptions o;
    o.pollIntervalMs = 100;
    VpnController controller(&provisioner, &core, &prefs, &pings, o);

    // initialize() loads the server list from the dev backend, which has two servers here.
    ASSERT_TRUE(awaitTask(controller.initialize()));
    ASSERT_EQ(controller.servers().size(), 2);
    // Smart selection without answers from the ping targets: the lower load.
    EXPECT_EQ(controller.selected()->id, QStringLiteral("de-fra"));
    EXPECT_EQ(controller.selected()->cityName(), QStringLiteral("Frankfurt"));

    DeviceService devices(client.get());
    // The key comes from the bridge's public_key rule and is what the device is registered with.
    const auto key = awaitTask(controller.publicKey());
    ASSERT_TRUE(key);
    const auto deviceId = awaitTask(devices.registerDevice(*key));
    ASSERT_TRUE(deviceId) << deviceId.error().text().toStdString();

    // The device id from registration is what connect() provisions the peer for.
    ASSERT_TRUE(awaitTask(controller.connect(*deviceId)));
    ASSERT_EQ(controller.state(), TunnelState::connected) << controller.errorMessage().toStdString();
    // The last request the bridge received is taken as connect, and its payload holds the
    // provisioned peer: endpoint and tunnel address come from the dev backend, not from the
    // script.
    const QJsonObject payload = bridge.received().last().value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(payload.value(QStringLiteral("endpoint")).toString(), QStringLiteral("127.0.0.1:51820"));
    EXPECT_TRUE(payload.value(QStringLiteral("tunnel_ip")).toString().startsWith(QStringLiteral("10.66.1.")));
    EXPECT_EQ(payload.value(QStringLiteral("kill_switch_enabled")).toBool(), true);

    QSignalSpy changed(&controller, &VpnController::changed);
    while (!controller.sessionId()) ASSERT_TRUE(changed.wait(10000));
    // One history row: the session record the connect opened.
    ASSERT_EQ(history(*client).size(), 1);

    ASSERT_TRUE(awaitTask(controller.disconnect()));
    EXPECT_EQ(controller.state(), TunnelState::disconnected);
    const QJsonObject row = history(*client).first().toObject();
    EXPECT_EQ(row.value(QStringLiteral("disconnect_reason")).toString(), QStringLiteral("user"));
    // The stats rule repeats, so every stats read gives 4096 and 1024, which the closed record
    // holds as bytes_in and bytes_out.
    EXPECT_EQ(row.value(QStringLiteral("bytes_in")).toInt(), 4096);
    EXPECT_EQ(row.value(QStringLiteral("bytes_out")).toInt(), 1024);
    // No orphan id is left once the backend accepted the end of the session.
    EXPECT_FALSE(prefs.contains(prefkeys::orphanSessionId));
}

TEST(DevBackendRoad, peer_waiting_for_the_operator_is_used_once_provisioned) {
    apptest::DevBackend backend;
    ASSERT_TRUE(backend.started()) << backend.startError().toStdString();
    auto client = backend.client();
    ASSERT_TRUE(backend.signIn(*client, QStringLiteral("manual@example.com")));
    // A single server marked for manual provisioning, which the admin call below sets as the
    // backend's whole list.
    QJsonArray servers;
    servers.append(QJsonObject{{QStringLiteral("location_code"), QStringLiteral("nl-ams")},
                               {QStringLiteral("name"), QStringLiteral("Netherlands")},
                               {QStringLiteral("region_code"), QStringLiteral("NL")},
                               {QStringLiteral("endpoint"), QStringLiteral("127.0.0.1:51830")},
                               {QStringLiteral("server_public_key"), QLatin1String(kKey)},
                               {QStringLiteral("dns"), QJsonArray{QStringLiteral("10.0.0.1")}},
                               {QStringLiteral("provision"), QStringLiteral("manual")}});
    ASSERT_EQ(backend.admin(QStringLiteral("/admin/servers"), {{QStringLiteral("servers"), servers}}), 200);

    DeviceService devices(client.get());
    const auto deviceId = awaitTask(devices.registerDevice(QLatin1String(kKey)));
    ASSERT_TRUE(deviceId);
    ProvisionerOptions po;
    // Short poll interval, so the pending provision() sees the status change soon.
    po.peerPollMs = 100;
    SupabasePeerProvisioner provisioner(client.get(), po);
    const auto list = awaitTask(provisioner.loadServers());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1);

    // The operator marks the peer provisioned as soon as its first read came in.
    const Task<PeerConfig> config = provisioner.provision(*deviceId, list->first());
    QJsonArray rows;
    // Up to 200 reads until the peer row that provision() created shows up.
    for (int round = 0; rows.isEmpty() && round < 200; ++round) {
        rows = apptest::await(
                   client->select(QStringLiteral("wg_peers"), RestQuery().columns(QStringLiteral("id"))))
                   .data.toArray();
    }
    ASSERT_EQ(rows.size(), 1);
    const QString peerId = rows.first().toObject().value(QStringLiteral("id")).toString();
    // Marking the peer provisioned is what lets the pending config settle.
    ASSERT_EQ(backend.admin(QStringLiteral("/admin/peer_status"),
                            {{QStringLiteral("peer_id"), peerId},
                             {QStringLiteral("provision_status"), QStringLiteral("provisioned")}}),
              200);
    const auto c = awaitTask(config);
    ASSERT_TRUE(c) << c.error().text().toStdString();
    // The config names the peer the operator marked and the manual server's endpoint.
    EXPECT_EQ(c->peerId, peerId);
    EXPECT_EQ(c->endpoint, QStringLiteral("127.0.0.1:51830"));
}

// A's tunnel outlives A's sign-out; B disconnects it. The backend does not know A's session under
// B's sign-in ("not found"): its record is settled then, not retried at every later start.
TEST(DevBackendRoad, a_session_of_an_earlier_sign_in_closed_under_the_next_leaves_no_record) {
    apptest::DevBackend backend;
    ASSERT_TRUE(backend.started()) << backend.startError().toStdString();
    auto client = backend.client();
    ASSERT_TRUE(backend.signIn(*client, QStringLiteral("first@example.com")));

    vpntest::FakeBridge bridge;
    // A single status rule, so every status read gives disconnected.
    bridge.script("status ok " + kDown + "\nconnect ok " + kUp +
                  "\nstats ok {\"rx_bytes\":64,\"tx_bytes\":32}" + "\ndisconnect ok " + kDown + "\n");
    QTemporaryDir tmp;
    Preferences prefs(tmp.filePath(QStringLiteral("prefs.ini")));
    VeskCore core;
    ProvisionerOptions po;
    po.endSessionPauseMs = 10;
    SupabasePeerProvisioner provisioner(client.get(), po);
    PingService pings(PingOptions{{1}, 300, 5});
    VpnControllerOptions o;
    // A one-minute poll interval keeps periodic status and stats requests out of this test.
    o.pollIntervalMs = 60000;
    VpnController controller(&provisioner, &core, &prefs, &pings, o);
    ASSERT_TRUE(awaitTask(controller.initialize()));
    DeviceService devices(client.get());
    const auto deviceId = awaitTask(devices.registerDevice(QLatin1String(kKey)));
    ASSERT_TRUE(deviceId) << deviceId.error().text().toStdString();
    ASSERT_TRUE(awaitTask(controller.connect(*deviceId)));
    QSignalSpy changed(&controller, &VpnController::changed);
    while (!controller.sessionId()) ASSERT_TRUE(changed.wait(10000));
    // Kept to check that the first account's session had a real id.
    const QString firstSession = *controller.sessionId();

    // The tunnel stays up across the switch of accounts.
    ASSERT_TRUE(apptest::await(client->signOut()).ok);
    ASSERT_TRUE(backend.signIn(*client, QStringLiteral("second@example.com")));
    ASSERT_TRUE(awaitTask(controller.disconnect()));
    EXPECT_EQ(controller.state(), TunnelState::disconnected);
    EXPECT_FALSE(prefs.contains(prefkeys::orphanSessionId))
        << "kept " << prefs.value(prefkeys::orphanSessionId).toString().toStdString();

    EXPECT_TRUE(client->signedIn());  // a "not found" is no sign-in failure
    // The first account's session is still open at the backend: only its own sign-in may close it.
    EXPECT_FALSE(firstSession.isEmpty());
}

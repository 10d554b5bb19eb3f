// Connect, disconnect and the poll of the tunnel.
#include <gtest/gtest.h>

#include <QFile>

#include "support/vpn/controller_fixture.h"

TEST_F(Controller, connect_polls_and_disconnect_closes_the_session) {
    VpnController& c = started();
    EXPECT_EQ(c.selected()->id, QStringLiteral("sg-sin"));  // smart pick without pings: lowest load
    c.setAllowLan(true);
    c.setKillSwitchEnabled(false);
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_EQ(c.state(), TunnelState::connected) << c.errorMessage().toStdString();
    EXPECT_EQ(c.rxBytes(), 100);
    EXPECT_EQ(c.txBytes(), 200);
    const QJsonObject payload = bridge_.received().last().value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(payload.value(QStringLiteral("allow_lan")).toBool(), true);
    EXPECT_EQ(payload.value(QStringLiteral("kill_switch_enabled")).toBool(), false);

    // The session is recorded in the background, and its orphan record written at once.
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-1"));
    EXPECT_EQ(prefs_->value(prefkeys::orphanBytesIn).toLongLong(), 0);
    // The poll reads the counters.
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.rxBytes() == 150; }));
    EXPECT_EQ(c.txBytes(), 250);

    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(c.rxBytes(), 0);
    EXPECT_FALSE(c.sessionId());
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("user"));
    EXPECT_EQ(prov_.ends[0].sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(prov_.ends[0].rx, 150);
    EXPECT_EQ(prov_.ends[0].tx, 250);
    EXPECT_FALSE(prefs_->contains(prefkeys::orphanSessionId));
}

TEST_F(Controller, connect_failures_show_their_user_texts) {
    struct Case {
        const char* what;
        QByteArray connectRule;  // empty: the normal one
        std::optional<AppError> provisionError;
        bool noServers;
        const char* shown;
    };
    const Case cases[] = {
        {"waiting for the handshake",
         "connect ok {\"phase\":\"waiting_handshake\",\"connected\":false}",
         {},
         false,
         "Unable to establish a secure connection. Please try another server."},
        {"healthy but not connected",
         "connect ok {\"phase\":\"healthy\",\"connected\":false}",
         {},
         false,
         "The VPN tunnel could not be established. Try restarting the app."},
        {"status message used",
         "connect ok {\"phase\":\"rolling_back\",\"message\":\"route_add_failed: 5010\"}",
         {},
         false,
         "route_add_failed: 5010"},
        {"service error relayed",
         "connect fail handshake_timeout: no handshake within 30 seconds",
         {},
         false,
         "Unable to establish a secure connection. Please try another server."},
        {"bridge silent",
         "connect silent",
         {},
         false,
         "The connection timed out. Check your internet and try again."},
        {"bridge died", "connect exit 1", {}, false, "Vesk core stopped"},
        {"provisioning failed", "", AppError::badState(QStringLiteral("Server provisioning failed.")), false,
         "The service is temporarily unavailable. Please try again in a moment."},
        {"no DNS", "", AppError::badState(QStringLiteral("Server did not return tunnel DNS.")), false,
         "The VPN tunnel could not be established. Try restarting the app."},
        {"no server", "", {}, true, "The selected server is unavailable. Please choose another server."},
    };
    for (const Case& k : cases) {
        bridge_.script(k.connectRule.isEmpty() ? normalScript()
                                               : "status ok " + kDown + "\n" + k.connectRule + "\n");
        prov_.provisionError = k.provisionError;
        prov_.servers = k.noServers ? QList<VpnServer>{} : QList<VpnServer>{makeServer("de-fra", "DE", 50)};
        VpnController& c = started();
        EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
        EXPECT_EQ(c.state(), TunnelState::error) << k.what;
        EXPECT_EQ(c.errorMessage(), QLatin1String(k.shown)) << k.what;
        EXPECT_EQ(prov_.startCalls, 0) << k.what;
    }
}

TEST_F(Controller, failed_disconnect_shows_the_tunnel_text) {
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nconnect ok " + kUp +
                   "\ndisconnect ok {\"phase\":\"recovery_required\",\"connected\":false}\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::error);
    EXPECT_EQ(c.errorMessage(),
              QStringLiteral("The VPN tunnel could not be established. Try restarting the app."));
}

// --- the poll ---

TEST_F(Controller, unhealthy_poll_shows_the_status_message_and_closes_the_session) {
    bridge_.script(
        "status ok " + kDown + "\nstatus ok " + kUp +
        "\nstatus ok {\"phase\":\"rolling_back\",\"connected\":false,\"message\":\"peer went away\","
        "\"stats\":{\"rx_bytes\":90,\"tx_bytes\":900}}\nconnect ok " +
        kUp + "\nstats ok {\"rx_bytes\":150,\"tx_bytes\":250}\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_EQ(c.errorMessage(), QStringLiteral("peer went away"));
    ASSERT_TRUE(waitEnds(1));
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("tunnel_unhealthy"));
    // The larger count of each direction.
    EXPECT_EQ(prov_.ends[0].rx, 150);
    EXPECT_EQ(prov_.ends[0].tx, 900);
    EXPECT_FALSE(c.sessionId());
}

TEST_F(Controller, unhealthy_poll_without_message) {
    bridge_.script("status ok " + kDown + "\nstatus ok {\"phase\":\"preparing\"}\nconnect ok " + kUp + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_EQ(c.errorMessage(), QStringLiteral("The tunnel lost its healthy state."));
}

// The service's answer once the last handshake is stale: the tunnel carries nothing any more.
TEST_F(Controller, a_stale_handshake_after_healthy_polls_shows_its_message_and_closes_the_session) {
    const QByteArray stale =
        R"({"connected":false,"message":"WireGuard handshake not authenticated or has expired",)"
        R"("phase":"waiting_handshake","stats":{"last_handshake_sec":1700000000,"rx_bytes":400,"tx_bytes":60}})";
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nstatus ok " + kUp + "\nstatus ok " +
                   stale + "\nconnect ok " + kUp + "\nstats ok {\"rx_bytes\":150,\"tx_bytes\":250}\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    EXPECT_EQ(c.state(), TunnelState::connected);
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_EQ(c.errorMessage(), QStringLiteral("WireGuard handshake not authenticated or has expired"));
    ASSERT_TRUE(waitEnds(1));
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("tunnel_unhealthy"));
    EXPECT_EQ(prov_.ends[0].rx, 400);
    EXPECT_EQ(prov_.ends[0].tx, 250);
    EXPECT_FALSE(c.sessionId());
}

TEST_F(Controller, bridge_dying_during_the_poll_keeps_the_session_and_a_toggle_connects_again) {
    bridge_.script("status ok " + kDown + "\nstatus exit 1\nconnect ok " + kUp + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_EQ(c.errorMessage(), QStringLiteral("Vesk core stopped"));
    EXPECT_TRUE(prov_.ends.isEmpty());
    EXPECT_EQ(c.sessionId(), QStringLiteral("session-1"));
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-1"));

    // The next request starts a new bridge (which says "health" first).
    bridge_.script("status ok " + kUp + "\nconnect ok " + kUp + "\nstats ok {}\n");
    prov_.startResult = QStringLiteral("session-2");
    EXPECT_TRUE(awaitTask(c.toggle(QStringLiteral("dev-1"))));
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_EQ(count(QStringLiteral("health")), 2);
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed,
                        [&] { return c.sessionId() == QStringLiteral("session-2"); }));
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-2"));
}

// --- start-up ---

TEST_F(Controller, initialize_fails_when_the_list_fails) {
    prov_.loadError = AppError::badState(QStringLiteral("list down"));
    VpnController& c = make();
    EXPECT_FALSE(awaitTask(c.initialize()));
}

// --- faults of the road that the controller guards against ---

TEST_F(Controller, second_connect_while_connecting_joins_the_first) {
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nconnect after 300 ok " + kUp + "\n");
    VpnController& c = started();
    const VoidTask a = c.connect(QStringLiteral("dev-1"));
    const VoidTask b = c.connect(QStringLiteral("dev-1"));  // the tray's item while connecting
    EXPECT_TRUE(awaitTask(a));
    EXPECT_TRUE(awaitTask(b));
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_EQ(prov_.provisionCalls, 1);
    EXPECT_EQ(count(QStringLiteral("connect")), 1);
    // And a connect while connected does not reach the service.
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    EXPECT_EQ(count(QStringLiteral("connect")), 1);
    EXPECT_EQ(c.state(), TunnelState::connected);
}

TEST_F(Controller, disconnect_during_connect_takes_the_tunnel_down_after_it) {
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nconnect after 300 ok " + kUp +
                   "\nstats ok {}\ndisconnect ok " + kDown + "\n");
    VpnController& c = started();
    const VoidTask connecting = c.connect(QStringLiteral("dev-1"));
    ASSERT_TRUE(bridge_.waitForCommand(QStringLiteral("connect"), 1));
    const VoidTask quitting = c.disconnect();  // "Quit" in the tray
    EXPECT_EQ(c.state(), TunnelState::disconnecting);
    EXPECT_TRUE(awaitTask(quitting));
    EXPECT_TRUE(awaitTask(connecting));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    const QStringList cmds = bridge_.commands();
    EXPECT_EQ(cmds.mid(cmds.indexOf(QStringLiteral("connect"))),
              (QStringList{"connect", "stats", "disconnect"}));
    EXPECT_EQ(prov_.startCalls, 0);
}

TEST_F(Controller, disconnect_from_the_error_state) {
    bridge_.script("status ok " + kDown + "\nstatus ok {\"phase\":\"recovery_required\"}\nconnect ok " + kUp +
                   "\nstats ok {}\ndisconnect ok " + kDown + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(count(QStringLiteral("disconnect")), 1);
}

TEST_F(Controller, poll_answer_arriving_after_a_disconnect_started_is_dropped) {
    bridge_.script("status ok " + kDown + "\nstatus after 300 ok {\"phase\":\"disconnecting\"}\nconnect ok " +
                   kUp + "\nstats ok {}\ndisconnect ok " + kDown + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
    // Wait until the poll's status line is in the bridge, then disconnect behind it.
    ASSERT_TRUE(bridge_.waitForCommand(QStringLiteral("status"), 2));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("user"));
}

TEST_F(Controller, quit_disconnects_even_when_disconnected) {
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(count(QStringLiteral("disconnect")), 1);
    EXPECT_EQ(c.state(), TunnelState::disconnected);
}

// --- auto-connect ---

// Connect, disconnect and the poll of the tunnel.
#include <gtest/gtest.h>

#include <QFile>

#include "support/vpn/controller_fixture.h"

// Walks one whole session: connect with LAN allowed and the kill switch off, read the session and
// the first poll, then disconnect and check the session is closed with the polled counts.
TEST_F(Controller, connect_polls_and_disconnect_closes_the_session) {
    VpnController& c = started();
    EXPECT_EQ(c.selected()->id, QStringLiteral("sg-sin"));  // smart pick without pings: lowest load
    c.setAllowLan(true);
    c.setKillSwitchEnabled(false);
    // The connect task resolves true, and the ASSERT on the state stops the test there if
    // connecting failed; the error message is printed to help diagnose that case.
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_EQ(c.state(), TunnelState::connected) << c.errorMessage().toStdString();
    // These are the counters from the connect answer itself, read before any poll; the scripted
    // stats answer later raises them to 150 and 250.
    EXPECT_EQ(c.rxBytes(), 100);
    EXPECT_EQ(c.txBytes(), 200);
    // The last message the bridge received is the connect request, and its "payload" object
    // carries the two toggles set just above.
    const QJsonObject payload = bridge_.received().last().value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(payload.value(QStringLiteral("allow_lan")).toBool(), true);
    EXPECT_EQ(payload.value(QStringLiteral("kill_switch_enabled")).toBool(), false);

    // The session is recorded in the background, and its orphan record written at once.
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
    // The orphan record is written when the session id arrives, so its byte count is still 0 here
    // rather than the 100 read at connect.
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-1"));
    EXPECT_EQ(prefs_->value(prefkeys::orphanBytesIn).toLongLong(), 0);
    // The poll reads the counters.
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.rxBytes() == 150; }));
    EXPECT_EQ(c.txBytes(), 250);

    // Disconnect zeroes the counters and drops the session id, yet the single end record below
    // still carries 150 and 250, the last polled values rather than the zeroed ones.
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(c.rxBytes(), 0);
    EXPECT_FALSE(c.sessionId());
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("user"));
    EXPECT_EQ(prov_.ends[0].sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(prov_.ends[0].rx, 150);
    EXPECT_EQ(prov_.ends[0].tx, 250);
    // The orphan key is removed once its session has been closed.
    EXPECT_FALSE(prefs_->contains(prefkeys::orphanSessionId));
}

// Table-driven: each case makes connect fail at a different point and checks the sentence the user
// is shown.
TEST_F(Controller, connect_failures_show_their_user_texts) {
    struct Case {
        const char* what;
        QByteArray connectRule;  // empty: the normal one
        std::optional<AppError> provisionError;
        // True empties the provider's server list, so no server can be picked for the connect.
        bool noServers;
        const char* shown;
    };
    // A status message is shown as it stands ("peer went away") unless it has the form of a
    // service code ("route_add_failed: 5010"), which falls back to the generic sentence; the
    // relayed handshake_timeout error maps to the try-another-server text.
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
         "connect ok {\"phase\":\"rolling_back\",\"message\":\"peer went away\"}",
         {},
         false,
         "peer went away"},
        {"service code in the status message",
         "connect ok {\"phase\":\"rolling_back\",\"message\":\"route_add_failed: 5010\"}",
         {},
         false,
         "Something went wrong. Please try again."},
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
    // A case with an empty rule uses normalScript(); any other case gets a status answer of down
    // followed by its own connect rule.
    for (const Case& k : cases) {
        bridge_.script(k.connectRule.isEmpty() ? normalScript()
                                               : "status ok " + kDown + "\n" + k.connectRule + "\n");
        prov_.provisionError = k.provisionError;
        // A single server with load 50, or none at all for the no-server case.
        prov_.servers = k.noServers ? QList<VpnServer>{} : QList<VpnServer>{makeServer("de-fra", "DE", 50)};
        VpnController& c = started();
        // The task resolves true even when connecting fails; the failure shows only in the error
        // state and its message.
        EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
        EXPECT_EQ(c.state(), TunnelState::error) << k.what;
        EXPECT_EQ(c.errorMessage(), QLatin1String(k.shown)) << k.what;
        // No session is started for a connect that failed at any of these points.
        EXPECT_EQ(prov_.startCalls, 0) << k.what;
    }
}

// A disconnect answered with recovery_required and not connected ends in the error state, with the
// same sentence that a healthy-but-not-connected connect gives.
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

namespace {

// The texts the poll tests expect: lost for an unhealthy tunnel, gone once the service no longer
// holds it, and service when status fails with vpn_service_unavailable.
const char kLostText[] = "The connection to the server was lost. Waiting for the server to answer again.";
const char kGoneText[] = "The VPN connection has ended. Connect to start a new one.";
const char kServiceText[] = "The VPN service is not running. Please try again in a moment.";

// The service's answer once the last handshake is stale: the tunnel is held but carries nothing.
const QByteArray kStale =
    R"({"connected":false,"message":"WireGuard handshake not authenticated or has expired",)"
    R"("phase":"waiting_handshake","stats":{"last_handshake_sec":1700000000,"rx_bytes":400,"tx_bytes":60}})";

// What the window shows at one change of the controller.
struct Seen {
    // These are captured at each changed signal, so the loop further down can check every
    // intermediate state and not just the last one.
    TunnelState state;
    // The value of holdsTunnel(), which decides whether Disconnect is offered.
    bool holds;
    QString message;
};

}  // namespace

// A tunnel that goes bad while connected is watched, not dropped: Disconnect stays offered while
// the service holds it, and the window follows it back to connected (a new session) or to its end.
TEST_F(Controller, a_lost_tunnel_is_watched_until_it_is_back_or_gone) {
    struct Case {
        const char* what;
        QByteArray lostRule;  // the poll's status answer while lost
        const char* lostText;
        bool closedWhenLost;   // its session closed "tunnel_unhealthy" at once
        QByteArray afterRule;  // then every status answers this
        TunnelState endState;
        const char* endText;
        bool endHolds;
        QStringList endReasons;  // sessions closed by the end, in order
        const char* endSession;  // the session the controller holds at the end
    };
    // The first three cases lose the tunnel's health; the last two lose the service, which keeps
    // session-1 open because nothing can be read while it is gone.
    const Case cases[] = {
        {"unhealthy then healthy",
         "ok " + kStale,
         kLostText,
         true,
         "ok " + kUp,
         TunnelState::connected,
         "",
         true,
         {"tunnel_unhealthy"},
         "session-2"},
        {"unhealthy, another phase",
         R"(ok {"phase":"rolling_back","connected":false,"message":"peer went away"})",
         kLostText,
         true,
         "ok " + kUp,
         TunnelState::connected,
         "",
         true,
         {"tunnel_unhealthy"},
         "session-2"},
        {"unhealthy then gone",
         "ok " + kStale,
         kLostText,
         true,
         "ok " + kDown,
         TunnelState::error,
         kGoneText,
         false,
         {"tunnel_unhealthy"},
         nullptr},
        // The session stays open while nothing can be read; the tunnel that answers again is the same.
        {"service gone, then back with the tunnel",
         "fail vpn_service_unavailable",
         kServiceText,
         false,
         "ok " + kUp,
         TunnelState::connected,
         "",
         true,
         {},
         "session-1"},
        {"service gone, then back without it",
         "fail vpn_service_unavailable",
         kServiceText,
         false,
         "ok " + kDown,
         TunnelState::error,
         kGoneText,
         false,
         {"tunnel_unhealthy"},
         nullptr},
    };
    // Each iteration clears the recorded ends and resets the session id that will be handed out,
    // so the counts and ids checked below belong to this case alone.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        prov_.ends.clear();
        prov_.startResult = QStringLiteral("session-1");
        // Status answers down at start-up, up once, then the case's lost rule; stats reports 150
        // and 250 while the tunnel is up.
        bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nstatus " + k.lostRule +
                       "\nconnect ok " + kUp + "\nstats ok {\"rx_bytes\":150,\"tx_bytes\":250}\n");
        VpnController& c = started();
        QList<Seen> seen;
        // Records every change, so the check below can confirm that the lost text never appeared
        // while the tunnel was not held.
        QObject::connect(&c, &VpnController::changed, &c, [&] {
            seen.append({c.state(), c.holdsTunnel(), c.errorMessage()});
        });
        EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
        ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
        ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] {
            return c.state() == TunnelState::error && c.errorMessage() == QLatin1String(k.lostText);
        }));
        // Lost: Disconnect is what the window offers.
        EXPECT_TRUE(c.holdsTunnel());
        // An unhealthy tunnel closes its session right away with tunnel_unhealthy and drops the
        // id; a missing service leaves session-1 in place.
        if (k.closedWhenLost) {
            ASSERT_TRUE(waitEnds(1));
            EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("tunnel_unhealthy"));
            EXPECT_FALSE(c.sessionId());
        } else {
            EXPECT_EQ(c.sessionId(), QStringLiteral("session-1"));
        }
        // The watch goes on while lost: more polls reach the bridge.
        const int polls = count(QStringLiteral("status"));
        ASSERT_TRUE(bridge_.waitForCommand(QStringLiteral("status"), polls + 2));
        EXPECT_EQ(c.state(), TunnelState::error);

        // A tunnel that comes back after its session was closed gets a new session, which is given
        // the id session-2.
        prov_.startResult = QStringLiteral("session-2");
        // The script is replaced, so from here every status gets afterRule, and a later disconnect
        // is answered with down.
        bridge_.script("status " + k.afterRule +
                       "\nstats ok {\"rx_bytes\":500,\"tx_bytes\":600}\ndisconnect ok " + kDown + "\n");
        ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] {
            return c.state() == k.endState && c.errorMessage() == QLatin1String(k.endText);
        }));
        EXPECT_EQ(c.holdsTunnel(), k.endHolds);
        // Held endings wait for the expected id: session-2 after an unhealthy spell, since that
        // session was closed, and session-1 after the service returns, since it was kept.
        if (k.endSession) {
            ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed,
                                [&] { return c.sessionId() == QLatin1String(k.endSession); }));
        }
        // Each case closes at most one session: the unhealthy cases close it when the tunnel is
        // lost, and the service-then-down case closes it only once status reports down.
        ASSERT_TRUE(waitEnds(k.endReasons.size()));
        QStringList reasons;
        for (const auto& e : prov_.ends) reasons << e.reason;
        EXPECT_EQ(reasons, k.endReasons);
        // Every state on the way that showed the error while the service held the tunnel offered
        // Disconnect.
        for (const Seen& s : seen) {
            if (s.message == QLatin1String(k.lostText)) {
                EXPECT_TRUE(s.holds);
            }
        }

        // The main button's press: Disconnect where the tunnel is held, else a new connect.
        const int disconnects = count(QStringLiteral("disconnect"));
        // With the tunnel held, toggle acts as Disconnect: one more disconnect command and an end
        // with reason user.
        if (k.endHolds) {
            EXPECT_TRUE(awaitTask(c.toggle(QStringLiteral("dev-1"))));
            EXPECT_EQ(c.state(), TunnelState::disconnected);
            EXPECT_EQ(count(QStringLiteral("disconnect")), disconnects + 1);
            EXPECT_EQ(prov_.ends.last().reason, QStringLiteral("user"));
        } else {
            // Without the tunnel, toggle connects anew; it needs these answers and sends no
            // disconnect.
            bridge_.script("status ok " + kUp + "\nconnect ok " + kUp + "\nstats ok {}\n");
            EXPECT_TRUE(awaitTask(c.toggle(QStringLiteral("dev-1"))));
            EXPECT_EQ(c.state(), TunnelState::connected);
            EXPECT_EQ(count(QStringLiteral("disconnect")), disconnects);
        }
    }
}

// Disconnect pressed while the tunnel is lost takes it down; while the service is gone the press
// fails with a sentence, Disconnect stays offered and the watch resolves it once the service is back.
TEST_F(Controller, disconnect_while_lost_takes_the_tunnel_down) {
    struct Case {
        const char* what;
        QByteArray lostRule;
        QByteArray disconnectRule;
        TunnelState afterPress;
        const char* afterText;
    };
    // While the tunnel is unhealthy, the disconnect succeeds; while the service is gone, the
    // disconnect fails too and leaves the service text shown.
    const Case cases[] = {
        {"unhealthy", "ok " + kStale, "ok " + kDown, TunnelState::disconnected, ""},
        {"service gone", "fail vpn_service_unavailable", "fail vpn_service_unavailable", TunnelState::error,
         kServiceText},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        prov_.ends.clear();
        bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nstatus " + k.lostRule +
                       "\nconnect ok " + kUp + "\nstats ok {}\ndisconnect " + k.disconnectRule + "\n");
        VpnController& c = started();
        EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
        ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
        ASSERT_TRUE(waitState(TunnelState::error));
        ASSERT_TRUE(c.holdsTunnel());
        // Connect is pressed while the tunnel is still held, so the command count must not rise.
        const int connects = count(QStringLiteral("connect"));
        // The tray's Connect while lost changes nothing; the watch goes on.
        EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
        EXPECT_EQ(count(QStringLiteral("connect")), connects);
        // Waits for one more poll so that the press below lands while the watch is running.
        const int polls = count(QStringLiteral("status"));
        ASSERT_TRUE(bridge_.waitForCommand(QStringLiteral("status"), polls + 1));
        EXPECT_TRUE(awaitTask(c.toggle(QStringLiteral("dev-1"))));
        EXPECT_EQ(c.state(), k.afterPress);
        EXPECT_EQ(c.errorMessage(), QLatin1String(k.afterText));
        EXPECT_EQ(count(QStringLiteral("connect")), connects) << "no connect over a held tunnel";
        // The unhealthy case ends here; only the service-gone case has to be resolved by the
        // watch.
        if (k.afterPress == TunnelState::disconnected) {
            EXPECT_FALSE(c.holdsTunnel());
            continue;
        }
        EXPECT_TRUE(c.holdsTunnel());
        // The service answers again and reports the tunnel down, so the watch drops the hold and
        // shows the gone text.
        bridge_.script("status ok " + kDown + "\n");
        ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return !c.holdsTunnel(); }));
        EXPECT_EQ(c.errorMessage(), QLatin1String(kGoneText));
    }
}

// The stale status reports 400 received and 60 sent, while stats had polled 150 and 250; the
// closed session takes the larger value of each, so 400 and 250.
TEST_F(Controller, a_lost_tunnel_closes_its_session_with_the_larger_counts) {
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nstatus ok " + kUp + "\nstatus ok " +
                   kStale + "\nconnect ok " + kUp + "\nstats ok {\"rx_bytes\":150,\"tx_bytes\":250}\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    EXPECT_EQ(c.state(), TunnelState::connected);
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_EQ(c.errorMessage(), QLatin1String(kLostText));
    ASSERT_TRUE(waitEnds(1));
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("tunnel_unhealthy"));
    EXPECT_EQ(prov_.ends[0].rx, 400);
    EXPECT_EQ(prov_.ends[0].tx, 250);
    EXPECT_FALSE(c.sessionId());
}

TEST_F(Controller, bridge_dying_during_the_poll_keeps_the_session_until_the_new_bridge_reports) {
    // The bridge exits on the poll's status, after connect has already succeeded.
    bridge_.script("status ok " + kDown + "\nstatus exit 1\nconnect ok " + kUp + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed,
                        [&] { return c.errorMessage() == QStringLiteral("Vesk core stopped"); }));
    // The controller still holds the tunnel and keeps the orphan record, because no bridge has yet
    // reported the tunnel gone.
    EXPECT_TRUE(c.holdsTunnel());
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-1"));

    // A new bridge removes this user's tunnel as it starts: the watch sees it gone and closes the
    // session; the main button connects again.
    bridge_.script("status ok " + kDown + "\nconnect ok " + kUp + "\nstats ok {}\n");
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return !c.holdsTunnel(); }));
    EXPECT_EQ(c.errorMessage(), QLatin1String(kGoneText));
    ASSERT_TRUE(waitEnds(1));
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("tunnel_unhealthy"));
    EXPECT_EQ(prov_.ends[0].sessionId, QStringLiteral("session-1"));
    // The reconnect after that end is given session-2, and the orphan record must follow it.
    prov_.startResult = QStringLiteral("session-2");
    bridge_.script("status ok " + kUp + "\nconnect ok " + kUp + "\nstats ok {}\n");
    EXPECT_TRUE(awaitTask(c.toggle(QStringLiteral("dev-1"))));
    EXPECT_EQ(c.state(), TunnelState::connected);
    // Health commands reached the bridge at least twice by the time the reconnect finished.
    EXPECT_GE(count(QStringLiteral("health")), 2);
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed,
                        [&] { return c.sessionId() == QStringLiteral("session-2"); }));
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-2"));
}

// --- start-up ---

TEST_F(Controller, initialize_fails_when_the_list_fails) {
    // The failing list load makes initialize resolve false; make() is used so that initialize is
    // called here and its result can be checked.
    prov_.loadError = AppError::badState(QStringLiteral("list down"));
    VpnController& c = make();
    EXPECT_FALSE(awaitTask(c.initialize()));
}

// --- faults of the road that the controller guards against ---

TEST_F(Controller, second_connect_while_connecting_joins_the_first) {
    // The connect answer is delayed, so the second connect below arrives while the first one is
    // still pending.
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nconnect after 300 ok " + kUp + "\n");
    VpnController& c = started();
    const VoidTask a = c.connect(QStringLiteral("dev-1"));
    const VoidTask b = c.connect(QStringLiteral("dev-1"));  // the tray's item while connecting
    EXPECT_TRUE(awaitTask(a));
    EXPECT_TRUE(awaitTask(b));
    EXPECT_EQ(c.state(), TunnelState::connected);
    // Both tasks complete after a single provisioning and a single connect command.
    EXPECT_EQ(prov_.provisionCalls, 1);
    EXPECT_EQ(count(QStringLiteral("connect")), 1);
    // And a connect while connected does not reach the service.
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    EXPECT_EQ(count(QStringLiteral("connect")), 1);
    EXPECT_EQ(c.state(), TunnelState::connected);
}

// A disconnect pressed while connecting switches the state to disconnecting at once, then brings
// the tunnel down after the connect answer lands, without starting a session.
TEST_F(Controller, disconnect_during_connect_takes_the_tunnel_down_after_it) {
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nconnect after 300 ok " + kUp +
                   "\nstats ok {}\ndisconnect ok " + kDown + "\n");
    VpnController& c = started();
    const VoidTask connecting = c.connect(QStringLiteral("dev-1"));
    // Waiting until connect is in the bridge makes the disconnect overlap a pending connect, not
    // precede it.
    ASSERT_TRUE(bridge_.waitForCommand(QStringLiteral("connect"), 1));
    const VoidTask quitting = c.disconnect();  // "Quit" in the tray
    EXPECT_EQ(c.state(), TunnelState::disconnecting);
    EXPECT_TRUE(awaitTask(quitting));
    EXPECT_TRUE(awaitTask(connecting));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    const QStringList cmds = bridge_.commands();
    // From the connect command onward, the bridge sees exactly connect, stats and disconnect, in
    // that order.
    EXPECT_EQ(cmds.mid(cmds.indexOf(QStringLiteral("connect"))),
              (QStringList{"connect", "stats", "disconnect"}));
    EXPECT_EQ(prov_.startCalls, 0);
}

TEST_F(Controller, disconnect_from_the_error_state) {
    // The poll's recovery_required status turns the connected state into an error.
    bridge_.script("status ok " + kDown + "\nstatus ok {\"phase\":\"recovery_required\"}\nconnect ok " + kUp +
                   "\nstats ok {}\ndisconnect ok " + kDown + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    // Disconnect from the error state still sends exactly one disconnect command.
    EXPECT_EQ(count(QStringLiteral("disconnect")), 1);
}

TEST_F(Controller, poll_answer_arriving_after_a_disconnect_started_is_dropped) {
    // The poll's status answer is delayed, so it arrives after the disconnect has begun and must
    // not change the result.
    bridge_.script("status ok " + kDown + "\nstatus after 300 ok {\"phase\":\"disconnecting\"}\nconnect ok " +
                   kUp + "\nstats ok {}\ndisconnect ok " + kDown + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
    // Wait until the poll's status line is in the bridge, then disconnect behind it.
    ASSERT_TRUE(bridge_.waitForCommand(QStringLiteral("status"), 2));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    // Only the user's end is recorded, and the late disconnecting answer leaves the state
    // disconnected.
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("user"));
}

// Disconnect sends its command even when the controller is already disconnected.
TEST_F(Controller, quit_disconnects_even_when_disconnected) {
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(count(QStringLiteral("disconnect")), 1);
    EXPECT_EQ(c.state(), TunnelState::disconnected);
}

// --- auto-connect ---

// A server chosen while connected is for the next connect: the tunnel's own server, its session
// and the service's tunnel stay as they are until then.
TEST_F(Controller, a_choice_while_connected_waits_for_the_next_connect) {
    VpnController& c = started();
    ASSERT_TRUE(c.selectServerById(QStringLiteral("de-fra")));
    // No tunnel server exists before the first connect, even with a server selected.
    EXPECT_FALSE(c.tunnelServer());
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_EQ(c.state(), TunnelState::connected) << c.errorMessage().toStdString();
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
    // The kill switch was never turned off in this test, so the tunnel is created with it on.
    EXPECT_TRUE(c.tunnelKillSwitch());

    ASSERT_TRUE(c.selectServerById(QStringLiteral("sg-sin")));
    c.setKillSwitchEnabled(false);
    // The new choice and setting change only the selection, while the tunnel keeps de-fra, its
    // kill switch, session-1 and its single provisioning and start.
    EXPECT_EQ(c.selected()->id, QStringLiteral("sg-sin"));
    ASSERT_TRUE(c.tunnelServer());
    EXPECT_EQ(c.tunnelServer()->id, QStringLiteral("de-fra"));
    EXPECT_TRUE(c.tunnelKillSwitch()) << "the tunnel keeps the kill switch it was made with";
    EXPECT_EQ(count(QStringLiteral("connect")), 1);
    EXPECT_EQ(prov_.provisionCalls, 1);
    EXPECT_EQ(prov_.startCalls, 1);
    EXPECT_EQ(c.sessionId(), QStringLiteral("session-1"));

    EXPECT_TRUE(awaitTask(c.disconnect()));
    // Disconnect clears the tunnel's server and kill switch.
    EXPECT_FALSE(c.tunnelServer());
    EXPECT_FALSE(c.tunnelKillSwitch());
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].sessionId, QStringLiteral("session-1"));
    // The next connect provisions again and takes the current choice: sg-sin with the kill switch
    // off.
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_EQ(c.state(), TunnelState::connected) << c.errorMessage().toStdString();
    EXPECT_EQ(c.tunnelServer()->id, QStringLiteral("sg-sin"));
    EXPECT_FALSE(c.tunnelKillSwitch());
    EXPECT_EQ(prov_.provisionCalls, 2);
}

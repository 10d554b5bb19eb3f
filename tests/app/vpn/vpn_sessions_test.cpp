// The backend session of each tunnel and its record across starts.
#include <gtest/gtest.h>

#include <QFile>

#include "support/vpn/controller_fixture.h"

// A backend session that answers only after the tunnel is down must still be closed, with the
// "user" reason and the byte counts kept from the disconnect.
TEST_F(Controller, session_answered_after_disconnect_is_closed_with_the_disconnect_bytes) {
    // Holding the session start lets connect finish while the session is still pending.
    prov_.holdStart = true;
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_EQ(c.state(), TunnelState::connected);
    EXPECT_TRUE(c.sessionPending());
    const VoidTask d = c.disconnect();
    ASSERT_TRUE(waitState(TunnelState::disconnected));
    // The release comes after disconnected is reached, so the late session id must reach the close
    // that disconnect is waiting on.
    prov_.releaseStart(QStringLiteral("late-session"));
    EXPECT_TRUE(awaitTask(d));
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].sessionId, QStringLiteral("late-session"));
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("user"));
    EXPECT_EQ(prov_.ends[0].rx, 150);
    // After the close, neither the controller nor the stored orphan record keeps the session.
    EXPECT_FALSE(c.sessionId());
    EXPECT_FALSE(prefs_->contains(prefkeys::orphanSessionId));
}

TEST_F(Controller, failed_session_start_leaves_no_record) {
    // A failed session start must not block the tunnel: connect still ends connected, only without
    // a session.
    prov_.startResult = failure(AppError::badState(QStringLiteral("Backend failed to record VPN session.")));
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return !c.sessionPending(); }));
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_FALSE(c.sessionId());
    EXPECT_FALSE(prefs_->contains(prefkeys::orphanSessionId));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    // No session id means disconnect sends no close at all.
    EXPECT_TRUE(prov_.ends.isEmpty());
}

TEST_F(Controller, unclosed_session_is_closed_at_the_next_start) {
    // Three failing closes make the disconnect unable to close the session. The session id and
    // byte counts must then stay in prefs as the orphan record.
    prov_.endFailures = 3;
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-1"));
    // The received count is read back here and checked against the close sent at the next start.
    const qint64 in = prefs_->value(prefkeys::orphanBytesIn).toLongLong();
    EXPECT_EQ(prefs_->value(prefkeys::orphanBytesOut).toLongLong(), 250);

    // The next run of the app finds no tunnel and closes the session.
    bridge_.script(normalScript());
    prov_.ends.clear();
    prov_.endFailures = 0;
    // A second start with no tunnel closes the stored session as orphan_recovered, using the
    // stored counts, and drops the record.
    started();
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("orphan_recovered"));
    EXPECT_EQ(prov_.ends[0].sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(prov_.ends[0].rx, in);
    EXPECT_EQ(prov_.ends[0].tx, 250);
    EXPECT_FALSE(prefs_->contains(prefkeys::orphanSessionId));
}

TEST_F(Controller, orphan_close_that_fails_keeps_the_record) {
    make();
    prefs_->setValue(prefkeys::orphanSessionId, QStringLiteral("old"));
    prefs_->setValue(prefkeys::orphanBytesIn, 7);
    prov_.endFailures = 1;
    started();
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].rx, 7);
    // Only orphanBytesIn was stored, so the missing outgoing count is sent as 0.
    EXPECT_EQ(prov_.ends[0].tx, 0);
    // After a failed close at start, the record is kept for a later attempt.
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("old"));
}

// What a failed close at start does to the record: only a definite "not found" settles it.
TEST_F(Controller, orphan_close_keeps_the_record_unless_the_backend_knows_no_such_session) {
    AppError notFound;
    notFound.kind = AppError::Kind::function;
    notFound.status = 404;
    notFound.code = QStringLiteral("SESSION_NOT_FOUND");
    notFound.details = QJsonObject{{"code", "SESSION_NOT_FOUND"}, {"message", "Session not found"}};
    AppError serverError = notFound;
    serverError.status = 500;
    AppError refused = notFound;
    refused.status = 401;
    AppError restNotFound = notFound;
    restNotFound.kind = AppError::Kind::rest;
    const struct {
        const char* name;
        AppError error;
        bool kept;
    } table[] = {
        {"function 404", notFound, false},
        {"function 500", serverError, true},
        {"function 401", refused, true},
        {"404 of another service", restNotFound, true},
        {"unreachable", AppError::socket(QStringLiteral("Connection refused")), true},
        {"time-out", AppError::timeout(QStringLiteral("no answer")), true},
    };
    // Each row rebuilds the controller over the same prefs with one failing close. Only a function
    // error with status 404 removes the record; a 404 of kind rest, other statuses, refusals and
    // time-outs keep it.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        prov_.ends.clear();
        make();
        prefs_->setValue(prefkeys::orphanSessionId, QStringLiteral("old"));
        prov_.endFailures = 1;
        prov_.endError = row.error;
        bridge_.script(normalScript());
        started();
        ASSERT_EQ(prov_.ends.size(), 1);
        EXPECT_EQ(prefs_->contains(prefkeys::orphanSessionId), row.kept);
    }
}

TEST_F(Controller, surviving_tunnel_is_adopted_with_its_session) {
    // The bridge reports a running tunnel, so start adopts it as connected instead of closing the
    // stored session.
    bridge_.script("status ok " + kUp + "\nstats ok {\"rx_bytes\":500}\n");
    make();
    prefs_->setValue(prefkeys::orphanSessionId, QStringLiteral("kept"));
    VpnController& c = started();
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_EQ(c.sessionId(), QStringLiteral("kept"));
    // The counters start at 100 and reach 500 only once the scripted stats answer is read, which
    // the wait below checks.
    EXPECT_EQ(c.rxBytes(), 100);
    EXPECT_TRUE(prov_.ends.isEmpty());
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.rxBytes() == 500; }));
}

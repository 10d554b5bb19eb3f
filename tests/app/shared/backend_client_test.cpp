// The backend client against the dev backend on loopback: sign-in with the outbox code, every
// operation the app calls, session refresh and sign-out, and rows scoped to their user.
#include "shared/backend/backend_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>

#include "shared/services/auth_recovery.h"
#include "support/app/app_test_support.h"

namespace {

using apptest::await;

// Two distinct key strings passed as wg_public_key. Registering the same one twice must give the
// same device, so tests that need two devices use both.
const QString kKeyA = QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
const QString kKeyB = QStringLiteral("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=");

// Each test gets its own dev backend. SetUp stops the test early, with the start error, when that
// backend did not come up.
class BackendClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(backend.started()) << backend.startError().toStdString(); }

    // Signs a new client in as `email` and registers a device with `key`; returns its device id.
    std::unique_ptr<BackendClient> signedIn(const QString& email, const QString& file) {
        // The file name is relative to the backend's directory. Sign-in failure is only EXPECTed,
        // so the client is returned either way and later checks report the failure.
        auto c = backend.client(file);
        EXPECT_TRUE(backend.signIn(*c, email));
        return c;
    }
    // Goes through the recovery wrapper with one retry. A failed call yields an empty string,
    // since the missing device_id reads as empty.
    QString registerDevice(BackendClient& c, const QString& key) {
        const BackendResult r =
            await(invokeFunctionWithAuthRecovery(&c, "register_device",
                                                 QJsonObject{{"wg_public_key", key},
                                                             {"device_name", "Larkspire Desktop (linux)"},
                                                             {"platform", "desktop"},
                                                             {"timezone_offset_minutes", 60}},
                                                 1));
        EXPECT_TRUE(r.ok) << r.error.text().toStdString();
        return r.data.toObject().value("device_id").toString();
    }

    apptest::DevBackend backend;
};

TEST_F(BackendClientTest, signs_in_with_the_outbox_code_and_keeps_the_session_owner_only) {
    auto c = backend.client();
    QSignalSpy events(c.get(), &BackendClient::authStateChanged);
    // The address is given in mixed case, but the code is looked up, and the user email reported,
    // in lower case.
    ASSERT_TRUE(await(c->signInWithOtp("Someone@Example.com")).ok);
    const auto code = backend.latestCode("someone@example.com");
    ASSERT_TRUE(code.has_value());
    // The outbox code has six characters; the test below builds a wrong code of the same form.
    EXPECT_EQ(code->size(), 6);
    const BackendResult r = await(c->verifyOtp("someone@example.com", *code));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    EXPECT_TRUE(c->signedIn());
    EXPECT_EQ(c->userEmail(), QStringLiteral("someone@example.com"));
    // Signing in emits exactly one event, and it is signedIn.
    ASSERT_EQ(events.count(), 1);
    EXPECT_EQ(events.first().first().value<BackendClient::AuthEvent>(), BackendClient::AuthEvent::signedIn);
    // Masking st_mode with 0777 keeps the permission bits; 0600 means only the owner can read and
    // write the session file.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(c->config().sessionFile).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second start of the app restores it.
    auto again = backend.client();
    again->restoreSession();
    EXPECT_TRUE(again->signedIn());
    EXPECT_TRUE(await(again->invokeFunction("get_entitlement")).ok);
}

TEST_F(BackendClientTest, a_wrong_or_used_code_is_refused) {
    auto c = backend.client();
    ASSERT_TRUE(await(c->signInWithOtp("a@example.com")).ok);
    const QString code = *backend.latestCode("a@example.com");
    // Adds one and wraps at a million, padded to six digits, so the result always differs from the
    // real code: 999999 becomes 000000.
    const QString wrong = QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
    const BackendResult bad = await(c->verifyOtp("a@example.com", wrong));
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.error.kind, AppError::Kind::auth);
    EXPECT_TRUE(bad.error.text().contains("invalid")) << bad.error.text().toStdString();
    EXPECT_FALSE(c->signedIn());
    ASSERT_TRUE(await(c->verifyOtp("a@example.com", code)).ok);
    // A second client with its own session file tries the code that was already accepted above.
    auto other = backend.client("other.json");
    EXPECT_FALSE(await(other->verifyOtp("a@example.com", code)).ok);  // a code works once
}

TEST_F(BackendClientTest, refreshes_the_session_before_it_expires) {
    auto c = signedIn("r@example.com", "r.json");
    const QString oldToken = c->currentSession()->refreshToken;
    // The clock moves to a minute before expiry: the next call refreshes first.
    const qint64 shifted = c->currentSession()->expiresAt - 30;
    c->setClock([shifted] { return shifted; });
    QSignalSpy events(c.get(), &BackendClient::authStateChanged);
    const BackendResult r = await(c->invokeFunction("get_entitlement"));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    ASSERT_GE(events.count(), 1);
    EXPECT_EQ(events.first().first().value<BackendClient::AuthEvent>(),
              BackendClient::AuthEvent::tokenRefreshed);
    EXPECT_NE(c->currentSession()->refreshToken, oldToken);  // refresh tokens rotate
}

TEST_F(BackendClientTest, a_restored_expired_session_is_refreshed_or_dropped_in_the_background) {
    auto c = signedIn("x@example.com", "x.json");
    // Copies the live session with expiresAt set 10 s in the past and stores it in another file,
    // so a new client restores an expired session.
    AuthSession stale = *c->currentSession();
    stale.expiresAt = QDateTime::currentSecsSinceEpoch() - 10;
    ASSERT_TRUE(session_file::save(backend.dir() + "/stale.json", stale));
    auto restored = backend.client("stale.json");
    QSignalSpy events(restored.get(), &BackendClient::authStateChanged);
    restored->restoreSession();
    // restoreSession emits its first event at once; the wait catches the later event from the
    // background refresh.
    ASSERT_TRUE(events.wait(10000));  // after the initial event, the refresh
    EXPECT_EQ(events.last().first().value<BackendClient::AuthEvent>(),
              BackendClient::AuthEvent::tokenRefreshed);
    EXPECT_GT(restored->currentSession()->expiresAt, QDateTime::currentSecsSinceEpoch());

    // The refresh token was used above: a second restore of the same file is refused and signs out.
    ASSERT_TRUE(session_file::save(backend.dir() + "/stale2.json", stale));
    auto reused = backend.client("stale2.json");
    QSignalSpy events2(reused.get(), &BackendClient::authStateChanged);
    reused->restoreSession();
    ASSERT_TRUE(events2.wait(10000));
    EXPECT_EQ(events2.last().first().value<BackendClient::AuthEvent>(), BackendClient::AuthEvent::signedOut);
    EXPECT_FALSE(reused->signedIn());
}

TEST_F(BackendClientTest, sign_out_ends_the_session_at_the_backend_and_its_token_gets_unauthorized) {
    auto c = signedIn("s@example.com", "s.json");
    // Copied before sign-out, so a second client holds the same tokens after the first one ends
    // the session.
    QFile::copy(c->config().sessionFile, backend.dir() + "/copy.json");
    auto copy = backend.client("copy.json");
    copy->restoreSession();
    ASSERT_TRUE(copy->signedIn());

    ASSERT_TRUE(await(c->signOut()).ok);
    EXPECT_FALSE(c->signedIn());
    // signOut deletes the session file as well as clearing the in-memory state.
    EXPECT_FALSE(QFile::exists(c->config().sessionFile));

    // The copy still holds the old token: the wrapped call gets 401 "UNAUTHORIZED" and signs it out.
    QSignalSpy events(copy.get(), &BackendClient::authStateChanged);
    const BackendResult r = await(invokeFunctionWithAuthRecovery(copy.get(), "register_device",
                                                                 QJsonObject{{"wg_public_key", kKeyA}}, 1));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.status, 401);
    EXPECT_EQ(extractErrorCode(r.error.details), QStringLiteral("UNAUTHORIZED"));
    EXPECT_FALSE(copy->signedIn());
    ASSERT_EQ(events.count(), 1);
    EXPECT_EQ(events.first().first().value<BackendClient::AuthEvent>(), BackendClient::AuthEvent::signedOut);
}

TEST_F(BackendClientTest, every_operation_of_the_app) {
    auto c = signedIn("road@example.com", "road.json");

    BackendResult r = await(c->invokeFunction("get_app_config"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.toObject()["config"].toObject()["maintenance_mode"], QJsonValue(false));
    // Flips maintenance mode through the admin route; the next read of the app config must report
    // the new value.
    ASSERT_EQ(backend.admin("/admin/maintenance", {{"maintenance_mode", true}}), 200);
    EXPECT_EQ(
        await(c->invokeFunction("get_app_config")).data.toObject()["config"].toObject()["maintenance_mode"],
        QJsonValue(true));

    // The third argument supplies extra request headers, here a version code that list_servers
    // receives. The backend answers with its two seeded servers.
    r = await(c->invokeFunction("list_servers", QJsonValue(), {{"x-larkspire-app-version-code", "1"}}));
    ASSERT_TRUE(r.ok);
    const QJsonArray servers = r.data.toObject()["servers"].toArray();
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers[0].toObject()["location_code"].toString(), QStringLiteral("de-fra"));
    EXPECT_EQ(servers[0].toObject()["region_code"].toString(), QStringLiteral("DE"));

    const QString deviceId = registerDevice(*c, kKeyA);
    ASSERT_FALSE(deviceId.isEmpty());
    EXPECT_EQ(registerDevice(*c, kKeyA), deviceId);  // the same key is the same device

    r = await(c->select("devices", RestQuery{}
                                       .columns("id,name,platform,status,last_seen_at,created_at,kicked_at")
                                       .order("created_at", false, true)));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    ASSERT_EQ(r.data.toArray().size(), 1);
    EXPECT_EQ(r.data.toArray()[0].toObject()["status"].toString(), QStringLiteral("active"));

    r = await(c->invokeFunction("create_or_get_peer",
                                QJsonObject{{"device_id", deviceId}, {"location_code", "de-fra"}}));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    const QJsonObject peer = r.data.toObject();
    EXPECT_EQ(peer["status"].toString(), QStringLiteral("active"));
    EXPECT_TRUE(peer["tunnel_ip"].toString().endsWith("/32"));
    EXPECT_EQ(peer["allowed_ips"].toArray(), QJsonArray{"0.0.0.0/0"});
    EXPECT_FALSE(peer["dns"].toArray().isEmpty());
    EXPECT_EQ(peer["mtu"].toInt(), 1280);
    const QString peerId = peer["peer_id"].toString();

    // A peer on a seeded server is already provisioned, unlike the manual server in the test
    // below, whose peer starts pending.
    r = await(c->select("wg_peers", RestQuery{}.columns("provision_status").eq("id", peerId)));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.toArray()[0].toObject()["provision_status"].toString(), QStringLiteral("provisioned"));

    // Opens a session with two retries. The byte counts sent when ending it reappear in the
    // history row and in today's usage.
    r = await(invokeFunctionWithAuthRecovery(c.get(), "start_session",
                                             QJsonObject{{"peer_id", peerId}, {"device_id", deviceId}}, 2));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    EXPECT_EQ(r.status, 200);
    const QString sessionId = r.data.toObject()["session_id"].toString();
    r = await(invokeFunctionWithAuthRecovery(c.get(), "end_session",
                                             QJsonObject{{"session_id", sessionId},
                                                         {"bytes_in", 4096},
                                                         {"bytes_out", 1024},
                                                         {"disconnect_reason", "user"}}));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    EXPECT_EQ(r.status, 200);

    r = await(c->rpc("get_session_history", {{"p_limit", 100}}));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    ASSERT_EQ(r.data.toArray().size(), 1);
    const QJsonObject row = r.data.toArray()[0].toObject();
    EXPECT_EQ(row["bytes_in"].toInt(), 4096);
    EXPECT_EQ(row["disconnect_reason"].toString(), QStringLiteral("user"));
    EXPECT_EQ(row["server_name"].toString(), QStringLiteral("Germany - Frankfurt am Main"));
    EXPECT_TRUE(QDateTime::fromString(row["started_at"].toString(), Qt::ISODateWithMs).isValid());

    r = await(c->invokeFunction("get_entitlement"));
    ASSERT_TRUE(r.ok);
    // Today's usage sums the one session ended above: 4096 bytes in, 1024 bytes out, one session.
    const QJsonObject today = r.data.toObject()["usage"].toObject()["today"].toObject();
    EXPECT_EQ(today["bytes_in"].toInt(), 4096);
    EXPECT_EQ(today["bytes_out"].toInt(), 1024);
    EXPECT_EQ(today["session_count"].toInt(), 1);

    r = await(c->select("notifications",
                        RestQuery{}.eq("is_dismissed", "false").order("created_at", false, true).take(50)));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    // The one undismissed notification present is of type security_new_device.
    ASSERT_EQ(r.data.toArray().size(), 1);
    EXPECT_EQ(r.data.toArray()[0].toObject()["type"].toString(), QStringLiteral("security_new_device"));

    // Inserts a ticket under the user's own id, with a JSON diagnostics object that the read below
    // returns intact.
    r = await(c->insert("support_tickets", QJsonObject{{"user_id", c->userId()},
                                                       {"type", "feedback"},
                                                       {"category", "bug"},
                                                       {"subject", QJsonValue::Null},
                                                       {"message", "The map does not load."},
                                                       {"attachments", QJsonArray{}},
                                                       {"app_version", "1.0.0+1"},
                                                       {"diagnostics", QJsonObject{{"platform", "windows"}}},
                                                       {"status", "open"}}));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    r = await(c->select("support_tickets", RestQuery{}.columns("message,diagnostics")));
    EXPECT_EQ(r.data.toArray()[0].toObject()["diagnostics"].toObject()["platform"].toString(),
              QStringLiteral("windows"));

    // Renames then revokes the device. Revoking sets status to revoked and fills kicked_at.
    ASSERT_TRUE(await(c->rpc("rename_device", {{"p_device_id", deviceId}, {"p_name", "Work laptop"}})).ok);
    r = await(c->select("devices", RestQuery{}.columns("name").eq("id", deviceId)));
    EXPECT_EQ(r.data.toArray()[0].toObject()["name"].toString(), QStringLiteral("Work laptop"));
    ASSERT_TRUE(await(c->rpc("revoke_device", {{"p_device_id", deviceId}})).ok);
    r = await(c->select("devices", RestQuery{}.columns("status,kicked_at").eq("id", deviceId)));
    EXPECT_EQ(r.data.toArray()[0].toObject()["status"].toString(), QStringLiteral("revoked"));
    EXPECT_FALSE(r.data.toArray()[0].toObject()["kicked_at"].isNull());

    // Deletes the account. The next wrapped call carries the now-refused token, gets 401, and
    // signs the client out.
    r = await(invokeFunctionWithAuthRecovery(c.get(), "delete_account", QJsonObject{{"confirm", "DELETE"}}));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    EXPECT_EQ(r.status, 200);
    // The account is gone: its token is refused and the wrapped call signs out.
    r = await(invokeFunctionWithAuthRecovery(c.get(), "start_session", QJsonObject{{"peer_id", peerId}}, 2));
    EXPECT_EQ(r.error.status, 401);
    EXPECT_FALSE(c->signedIn());
}

TEST_F(BackendClientTest, a_pending_peer_becomes_provisioned_when_the_server_is_ready) {
    // A server added through the admin route with manual provisioning, so its peers stay pending
    // until the admin route marks them provisioned.
    QJsonObject manual{
        {"location_code", "nl-ams"},      {"name", "Netherlands"},      {"region_code", "NL"},
        {"endpoint", "127.0.0.1:1"},      {"server_public_key", kKeyB}, {"dns", QJsonArray{"10.9.0.1"}},
        {"tunnel_subnet", "10.9.0.0/29"}, {"provision", "manual"}};
    ASSERT_EQ(backend.admin("/admin/servers", {{"servers", QJsonArray{manual}}}), 200);
    auto c = signedIn("p@example.com", "p.json");
    const QString deviceId = registerDevice(*c, kKeyA);
    BackendResult r = await(c->invokeFunction(
        "create_or_get_peer", QJsonObject{{"device_id", deviceId}, {"location_code", "nl-ams"}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.toObject()["status"].toString(), QStringLiteral("pending"));
    EXPECT_EQ(r.data.toObject()["tunnel_ip"].toString(), QStringLiteral("10.9.0.2/32"));
    const QString peerId = r.data.toObject()["peer_id"].toString();
    ASSERT_EQ(backend.admin("/admin/peer_status", {{"peer_id", peerId}, {"provision_status", "provisioned"}}),
              200);
    r = await(c->select("wg_peers", RestQuery{}.columns("provision_status").eq("id", peerId)));
    EXPECT_EQ(r.data.toArray()[0].toObject()["provision_status"].toString(), QStringLiteral("provisioned"));
}

TEST_F(BackendClientTest, notifications_read_shows_the_fifty_newest_undismissed) {
    auto c = signedIn("n@example.com", "n.json");
    // Creates 51 notifications titled 0 to 50, with timestamps one second apart in title order.
    for (int i = 0; i < 51; ++i) {
        const QString at = QStringLiteral("2024-01-01T00:00:%1.000Z").arg(i, 2, 10, QLatin1Char('0'));
        ASSERT_EQ(
            backend.admin("/admin/notifications",
                          {{"email", "n@example.com"}, {"title", QString::number(i)}, {"created_at", at}}),
            200);
    }
    // A dismissed notification with a later timestamp than all the others, so the filter, not the
    // ordering, must keep it out.
    ASSERT_EQ(backend.admin("/admin/notifications", {{"email", "n@example.com"},
                                                     {"title", "dismissed"},
                                                     {"is_dismissed", true},
                                                     {"created_at", "2025-01-01T00:00:00.000Z"}}),
              200);
    // Undismissed rows, newest first, limited to 50: titles 50 down to 1 come back and title 0,
    // the oldest, is cut.
    const BackendResult r = await(c->select(
        "notifications", RestQuery{}.eq("is_dismissed", "false").order("created_at", false, true).take(50)));
    ASSERT_TRUE(r.ok);
    const QJsonArray rows = r.data.toArray();
    ASSERT_EQ(rows.size(), 50);
    EXPECT_EQ(rows.first().toObject()["title"].toString(), QStringLiteral("50"));
    EXPECT_EQ(rows.last().toObject()["title"].toString(), QStringLiteral("1"));
}

TEST_F(BackendClientTest, one_users_rows_are_invisible_to_another) {
    // Two users with separate session files. User a gets a device, a peer, a session and a ticket;
    // user b only registers a device.
    auto a = signedIn("alice@example.com", "a.json");
    auto b = signedIn("bob@example.com", "b.json");
    const QString deviceA = registerDevice(*a, kKeyA);
    const QString peerA =
        await(a->invokeFunction("create_or_get_peer",
                                QJsonObject{{"device_id", deviceA}, {"location_code", "de-fra"}}))
            .data.toObject()["peer_id"]
            .toString();
    const QString sessionA =
        await(a->invokeFunction("start_session", QJsonObject{{"peer_id", peerA}, {"device_id", deviceA}}))
            .data.toObject()["session_id"]
            .toString();
    ASSERT_FALSE(sessionA.isEmpty());
    ASSERT_TRUE(await(a->insert("support_tickets", QJsonObject{{"message", "mine"}})).ok);
    registerDevice(*b, kKeyB);

    // Every row that b can read in these tables must belong to b, whatever a has stored.
    for (const char* table : {"devices", "support_tickets", "notifications", "wg_peers"}) {
        const BackendResult r = await(b->select(table, RestQuery{}.columns("user_id")));
        ASSERT_TRUE(r.ok) << table;
        for (const auto& row : r.data.toArray())
            EXPECT_EQ(row.toObject()["user_id"].toString(), b->userId()) << table;
    }
    // Looking up a's peer id or a's history returns nothing to b rather than an error.
    EXPECT_TRUE(await(b->select("wg_peers", RestQuery{}.eq("id", peerA))).data.toArray().isEmpty());
    EXPECT_TRUE(await(b->rpc("get_session_history", {{"p_limit", 100}})).data.toArray().isEmpty());
    // Functions given a's ids answer 404 for b, and the rename and revoke calls fail.
    EXPECT_EQ(await(b->invokeFunction("create_or_get_peer",
                                      QJsonObject{{"device_id", deviceA}, {"location_code", "de-fra"}}))
                  .error.status,
              404);
    EXPECT_EQ(await(b->invokeFunction("end_session", QJsonObject{{"session_id", sessionA},
                                                                 {"bytes_in", 1},
                                                                 {"bytes_out", 1},
                                                                 {"disconnect_reason", "user"}}))
                  .error.status,
              404);
    EXPECT_FALSE(await(b->rpc("rename_device", {{"p_device_id", deviceA}, {"p_name", "mine now"}})).ok);
    EXPECT_FALSE(await(b->rpc("revoke_device", {{"p_device_id", deviceA}})).ok);
    // A ticket claiming a's user id is refused with 403, reported as a REST error.
    const BackendResult forged =
        await(b->insert("support_tickets", QJsonObject{{"user_id", a->userId()}, {"message", "as alice"}}));
    EXPECT_EQ(forged.error.status, 403);
    EXPECT_EQ(forged.error.kind, AppError::Kind::rest);
    // Alice still sees her own.
    EXPECT_EQ(await(a->rpc("get_session_history", {{"p_limit", 100}})).data.toArray().size(), 1);
    EXPECT_EQ(await(a->select("devices", RestQuery{})).data.toArray()[0].toObject()["name"].toString(),
              QStringLiteral("Larkspire Desktop (linux)"));
}

TEST_F(BackendClientTest, refused_table_reads_carry_the_backends_message) {
    auto c = signedIn("e@example.com", "e.json");
    // An unknown column is refused, and the error text starts with the backend's message naming
    // that column.
    const BackendResult r = await(c->select("devices", RestQuery{}.columns("id,password")));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.kind, AppError::Kind::rest);
    EXPECT_TRUE(
        r.error.text().startsWith("PostgrestException(message: column devices.password does not exist"))
        << r.error.text().toStdString();
    // A filter value is a value, never SQL.
    const BackendResult injected = await(c->select("devices", RestQuery{}.eq("id", "x' OR '1'='1")));
    ASSERT_TRUE(injected.ok);
    EXPECT_TRUE(injected.data.toArray().isEmpty());
}

// A signed-out client sends the publishable key. list_servers works, get_entitlement answers 401,
// and the devices read succeeds but returns no rows.
TEST_F(BackendClientTest, signed_out_calls_use_the_publishable_key) {
    auto c = backend.client();
    EXPECT_TRUE(await(c->invokeFunction("list_servers")).ok);
    const BackendResult r = await(c->invokeFunction("get_entitlement"));
    EXPECT_EQ(r.error.status, 401);
    EXPECT_TRUE(await(c->select("devices", RestQuery{})).data.toArray().isEmpty());
}

}  // namespace

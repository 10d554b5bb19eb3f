// The pages' models against the dev backend, and against a scripted server for the failures a
// real backend cannot be made to produce on demand.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include "core/preferences.h"
#include "features/account/delete_account.h"
#include "features/devices/device_management_model.h"
#include "features/feedback/feedback.h"
#include "features/help/snack_bar_host.h"
#include "features/history/history_model.h"
#include "features/notifications/notifications_model.h"
#include "features/usage/usage_model.h"
#include "shared/device_provider.h"
#include "shared/services/device_service.h"
#include "support/app_test_support.h"
#include "support/pages_fixture.h"
#include "support/scripted_http_server.h"

namespace {

// Waits for `signal`s of `obj` until `done` holds.
template <class T, class Signal>
bool waitFor(T* obj, Signal signal, const std::function<bool()>& done, int timeoutMs = 15000) {
    // The spy is made before the first check, so a signal raised between a check and the wait is
    // not lost. One deadline spans all waits, so the whole call is bounded by timeoutMs. On a
    // timeout done() is asked once more, so a state reached by the final signal still counts.
    QSignalSpy spy(obj, signal);
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired() || !spy.wait(static_cast<int>(deadline.remainingTime()))) return done();
    }
    return true;
}

// A client pointed at the scripted server with a fixed key and a 5-second request timeout, a third
// of waitFor's default wait.
std::unique_ptr<BackendClient> scriptedClient(const ScriptedHttpServer& server) {
    BackendClient::Config cfg;
    cfg.baseUrl = QUrl(server.url());
    cfg.publishableKey = QStringLiteral("dev-publishable-key");
    cfg.requestTimeoutMs = 5000;
    return std::make_unique<BackendClient>(cfg);
}

// Each test gets a client signed in as ana on the dev backend. The test is skipped, not failed,
// when that backend did not start.
class SignedIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        client = dev.client();
        ASSERT_TRUE(dev.signIn(*client, QStringLiteral("ana@example.com")));
    }
    // SnackBarHost is one shared instance, so hiding it keeps one test's message from being read
    // by the next.
    void TearDown() override { SnackBarHost::instance()->hide(); }

    apptest::DevBackend dev;
    std::unique_ptr<BackendClient> client;
};

// ---- usage ----

TEST_F(SignedIn, UsageShowsTodaysTrafficAndSessions) {
    // Today's traffic is 1000 + 24 + 1048576 + 0 = 1049600 bytes, about 1.001 × 1024², which shows
    // as "1.0 MB". The two sessions give "2 sesi hari ini".
    const auto device = pagestest::registerDevice(*client, pagestest::testPublicKey(1));
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(pagestest::recordSession(*client, *device, "de-fra", 1000, 24));
    ASSERT_TRUE(pagestest::recordSession(*client, *device, "sg-sin", 1048576, 0));
    UsageModel usage(client.get());
    // The model already reports Loading before read is called.
    EXPECT_EQ(usage.state(), UsageModel::State::Loading);
    usage.read();
    ASSERT_TRUE(
        waitFor(&usage, &UsageModel::changed, [&] { return usage.state() != UsageModel::State::Loading; }));
    ASSERT_EQ(usage.state(), UsageModel::State::Loaded);
    EXPECT_EQ(usage.totalText(), "1.0 MB");
    EXPECT_EQ(usage.sessionsText(), "2 sesi hari ini");
}

// The entitlement endpoint fails twice and then answers [1]. The final count of three shows that
// the second read sent no request.
TEST(Usage, FailureShowsTheErrorUntilARefreshSucceeds) {
    ScriptedHttpServer server;
    server.script("/functions/v1/get_entitlement",
                  {ScriptedHttpServer::answer(500, R"({"code":"BOOM"})"),
                   ScriptedHttpServer::answer(500, "{}"), ScriptedHttpServer::answer(200, "[1]")});
    auto client = scriptedClient(server);
    UsageModel usage(client.get());
    usage.read();
    ASSERT_TRUE(
        waitFor(&usage, &UsageModel::changed, [&] { return usage.state() == UsageModel::State::Failed; }));
    // A second read keeps the cached outcome; a refresh that fails again keeps the error.
    usage.read();
    // A read after the outcome is known neither sends a request nor sets refreshing, unlike
    // refresh.
    EXPECT_FALSE(usage.refreshing());
    usage.refresh();
    ASSERT_TRUE(waitFor(&usage, &UsageModel::changed, [&] { return !usage.refreshing(); }));
    EXPECT_EQ(usage.state(), UsageModel::State::Failed);
    // An answer that is not an object: zero bytes and no sessions.
    usage.refresh();
    ASSERT_TRUE(waitFor(&usage, &UsageModel::changed, [&] { return !usage.refreshing(); }));
    // [1] is a list, not an object, so it loads as zero bytes and zero sessions and does not fail.
    EXPECT_EQ(usage.state(), UsageModel::State::Loaded);
    EXPECT_EQ(usage.totalText(), "0 B");
    EXPECT_EQ(usage.sessionsText(), "0 sesi hari ini");
    EXPECT_EQ(server.count("/functions/v1/get_entitlement"), 3);
}

// ---- session history ----

TEST_F(SignedIn, HistoryListsSessionsNewestFirst) {
    const auto device = pagestest::registerDevice(*client, pagestest::testPublicKey(2));
    ASSERT_TRUE(device.has_value());
    // 1610612736 bytes in and 2048 out become "1.50 GB" and "2.0 KB" on the ended card. sg-sin is
    // still running and is listed first.
    ASSERT_TRUE(pagestest::recordSession(*client, *device, "de-fra", 1610612736, 2048));
    ASSERT_TRUE(pagestest::recordSession(*client, *device, "sg-sin", 0, 0, "user", true));
    HistoryModel history(client.get(), HistoryModel::Options{});
    history.load();
    ASSERT_TRUE(waitFor(&history, &HistoryModel::changed,
                        [&] { return history.state() != HistoryModel::State::Loading; }));
    ASSERT_EQ(history.state(), HistoryModel::State::Loaded);
    const QVariantList cards = history.sessions();
    ASSERT_EQ(cards.size(), 2);
    const QVariantMap running = cards[0].toMap();
    EXPECT_EQ(running["serverName"], "Singapore");
    EXPECT_EQ(running["statusLabel"], "Active");
    EXPECT_EQ(running["durationText"], "Active");
    EXPECT_TRUE(running["dateText"].toString().startsWith("Today "));
    const QVariantMap ended = cards[1].toMap();
    EXPECT_EQ(ended["serverName"], "Germany - Frankfurt am Main");
    EXPECT_EQ(ended["statusLabel"], "Completed");
    EXPECT_EQ(ended["inText"], "1.50 GB");
    EXPECT_EQ(ended["outText"], "2.0 KB");
    EXPECT_EQ(ended["reason"], "");
}

// An empty answer is a success after one attempt with no cards.
TEST_F(SignedIn, HistoryOfANewAccountIsEmpty) {
    HistoryModel history(client.get(), HistoryModel::Options{});
    history.load();
    ASSERT_TRUE(waitFor(&history, &HistoryModel::changed,
                        [&] { return history.state() != HistoryModel::State::Loading; }));
    EXPECT_EQ(history.state(), HistoryModel::State::Loaded);
    EXPECT_TRUE(history.sessions().isEmpty());
    EXPECT_EQ(history.attempts(), 1);
}

// Expected outcome of one scripted run of the history read.
struct HistoryScript {
    const char* name;
    QList<ScriptedHttpServer::Step> steps;
    HistoryModel::State state;
    int attempts;
    int cards;
};

// Lets gtest name a failing parameter by its script.
void PrintTo(const HistoryScript& s, std::ostream* os) {
    *os << s.name;
}

class HistoryRetries : public ::testing::TestWithParam<HistoryScript> {};

// Three short pauses bound each run to four attempts, and the model's count must match the
// requests the server saw.
TEST_P(HistoryRetries, FourAttemptsThenTheFailureView) {
    const HistoryScript& s = GetParam();
    ScriptedHttpServer server;
    server.script("/rest/v1/rpc/get_session_history", s.steps);
    auto client = scriptedClient(server);
    // The pauses of 1, 2 and 3 seconds, shortened.
    HistoryModel history(client.get(), HistoryModel::Options{{10, 20, 30}});
    history.load();
    ASSERT_TRUE(waitFor(&history, &HistoryModel::changed,
                        [&] { return history.state() != HistoryModel::State::Loading; }));
    EXPECT_EQ(history.state(), s.state);
    EXPECT_EQ(history.attempts(), s.attempts);
    EXPECT_EQ(server.count("/rest/v1/rpc/get_session_history"), s.attempts);
    EXPECT_EQ(history.sessions().size(), s.cards);
}

// One failed session row: error status, a plain-text reason and 59 seconds.
const QByteArray kFailedRow =
    R"([{"id":"s1","server_name":"Singapore","started_at":"2025-03-05T14:07:00Z","status":"error",
        "disconnect_reason":"handshake timeout","duration_secs":59}])";

// A single scripted step is repeated for every request, so four_failures and row_without_start see
// four requests. A row lacking started_at is retried, while an answer that is not a list is an
// empty success.
INSTANTIATE_TEST_SUITE_P(
    Scripts, HistoryRetries,
    ::testing::Values(
        HistoryScript{
            "four_failures", {ScriptedHttpServer::answer(500, "{}")}, HistoryModel::State::Failed, 4, 0},
        HistoryScript{"success_on_fourth",
                      {ScriptedHttpServer::answer(500, "{}"), ScriptedHttpServer::answer(503, "{}"),
                       ScriptedHttpServer::answer(502, "{}"), ScriptedHttpServer::answer(200, kFailedRow)},
                      HistoryModel::State::Loaded,
                      4,
                      1},
        HistoryScript{"row_without_start",
                      {ScriptedHttpServer::answer(200, R"([{"id":"s1"}])")},
                      HistoryModel::State::Failed,
                      4,
                      0},
        HistoryScript{"not_a_list",
                      {ScriptedHttpServer::answer(200, R"({"rows":[]})")},
                      HistoryModel::State::Loaded,
                      1,
                      0}),
    [](const ::testing::TestParamInfo<HistoryScript>& i) { return std::string(i.param.name); });

// The reason is shown as sent because it is not one of the known close codes.
TEST(History, FailedSessionShowsItsReason) {
    ScriptedHttpServer server;
    server.script("/rest/v1/rpc/get_session_history", {ScriptedHttpServer::answer(200, kFailedRow)});
    auto client = scriptedClient(server);
    HistoryModel history(client.get(), HistoryModel::Options{});
    history.load();
    ASSERT_TRUE(waitFor(&history, &HistoryModel::changed,
                        [&] { return history.state() == HistoryModel::State::Loaded; }));
    const QVariantMap card = history.sessions().value(0).toMap();
    EXPECT_EQ(card["statusLabel"], "Failed");
    EXPECT_EQ(card["statusTone"], "failed");
    EXPECT_EQ(card["reason"], "handshake timeout");
    EXPECT_EQ(card["durationText"], "59s");
}

// ---- notifications ----

TEST_F(SignedIn, NotificationsSkipDismissedAndKeepTheNewest50) {
    // n0 to n50 go in a minute apart starting ten days ago. The newest fifty, n50 down to n1,
    // stay, and the dismissed row never shows.
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-10);
    for (int i = 0; i < 51; ++i) {
        ASSERT_EQ(dev.admin("/admin/notifications",
                            QJsonObject{{"email", "ana@example.com"},
                                        {"title", QStringLiteral("n%1").arg(i)},
                                        {"created_at", base.addSecs(i * 60).toString(Qt::ISODateWithMs)}}),
                  200);
    }
    ASSERT_EQ(
        dev.admin("/admin/notifications",
                  QJsonObject{{"email", "ana@example.com"}, {"title", "dismissed"}, {"is_dismissed", true}}),
        200);
    NotificationsNotifier notifier(client.get());
    notifier.refresh();
    ASSERT_TRUE(waitFor(&notifier, &NotificationsNotifier::changed,
                        [&] { return notifier.state() != NotificationsNotifier::State::Loading; }));
    ASSERT_EQ(notifier.state(), NotificationsNotifier::State::Loaded);
    ASSERT_EQ(notifier.items().size(), 50);
    EXPECT_EQ(notifier.items().first().title, "n50");
    EXPECT_EQ(notifier.items().last().title, "n1");
    // Nine days, 23 hours and 10 minutes rounds down to 9 whole days.
    EXPECT_EQ(notifier.itemMaps().first().toMap()["timeText"], "9h lalu");
    for (const LkNotifItem& n : notifier.items()) EXPECT_NE(n.title, "dismissed");
}

// A 500 and a list with one row missing created_at both fail, and only the third, fully valid list
// loads.
TEST(Notifications, FailureAndABadRowFailTheWholeList) {
    ScriptedHttpServer server;
    server.script(
        "/rest/v1/notifications",
        {ScriptedHttpServer::answer(500, "{}"),
         ScriptedHttpServer::answer(200, R"([{"id":"a","created_at":"2025-03-05T14:07:00Z"},{"id":"b"}])"),
         ScriptedHttpServer::answer(200, R"([{"id":"a","title":"Hi","is_read":true,
                                                        "created_at":"2025-03-05T14:07:00Z"}])")});
    auto client = scriptedClient(server);
    NotificationsNotifier notifier(client.get());
    for (auto expected : {NotificationsNotifier::State::Failed, NotificationsNotifier::State::Failed,
                          NotificationsNotifier::State::Loaded}) {
        notifier.refresh();
        // Every refresh starts from loading.
        EXPECT_EQ(notifier.state(), NotificationsNotifier::State::Loading);
        ASSERT_TRUE(waitFor(&notifier, &NotificationsNotifier::changed,
                            [&] { return notifier.state() != NotificationsNotifier::State::Loading; }));
        EXPECT_EQ(notifier.state(), expected);
    }
    EXPECT_TRUE(notifier.items().first().isRead);
}

// ---- feedback ----

QJsonArray tickets(BackendClient& client) {
    const BackendResult r = apptest::await(client.select("support_tickets", RestQuery()));
    return r.data.toArray();
}

TEST_F(SignedIn, FeedbackInsertsOneTicketAndClosesThePage) {
    // The lambda supplies the connection state copied into the ticket's diagnostics: connected,
    // region DE, load 35.
    FeedbackModel feedback(client.get(), [] {
        return ConnectionSnapshot{"connected", QStringLiteral("DE"), 35};
    });
    feedback.setCategory("question");
    feedback.setSubject("   ");
    feedback.setMessage("  How do I change the server?  ");
    QSignalSpy sent(&feedback, &FeedbackModel::sent);
    feedback.submit();
    // submitting turns true at once, before any answer.
    EXPECT_TRUE(feedback.submitting());
    // A second press while sending does nothing.
    feedback.submit();
    // Exactly one row is expected below, which shows the second press sent nothing.
    ASSERT_TRUE(sent.wait(10000));
    EXPECT_FALSE(feedback.submitting());
    EXPECT_EQ(SnackBarHost::instance()->text(), "Thank you! Your feedback has been received.");
    EXPECT_FALSE(SnackBarHost::instance()->red());

    const QJsonArray rows = tickets(*client);
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject t = rows[0].toObject();
    EXPECT_EQ(t["type"], "feedback");
    EXPECT_EQ(t["category"], "question");
    // A subject of only spaces is stored as null, and the message is trimmed at both ends.
    EXPECT_TRUE(t["subject"].isNull());
    EXPECT_EQ(t["message"], "How do I change the server?");
    EXPECT_EQ(t["status"], "open");
    EXPECT_EQ(t["attachments"], QJsonArray());
    // app_version holds a '+', and os_version is filled in beside the three snapshot fields.
    EXPECT_TRUE(t["app_version"].toString().contains('+'));
    const QJsonObject d = t["diagnostics"].toObject();
    EXPECT_EQ(d["tunnel_state"], "connected");
    EXPECT_EQ(d["selected_server_region"], "DE");
    EXPECT_EQ(d["selected_server_load_percent"], 35);
    EXPECT_FALSE(d["os_version"].toString().isEmpty());
}

// With diagnostics off the ticket carries an empty object, and the subject is trimmed to "Crash".
TEST_F(SignedIn, FeedbackWithoutDiagnosticsSendsAnEmptyObject) {
    FeedbackModel feedback(client.get(), [] { return ConnectionSnapshot{}; });
    feedback.setAttachDiagnostics(false);
    feedback.setSubject(" Crash ");
    feedback.setMessage("It crashed on start.");
    QSignalSpy sent(&feedback, &FeedbackModel::sent);
    feedback.submit();
    ASSERT_TRUE(sent.wait(10000));
    const QJsonObject t = tickets(*client).first().toObject();
    EXPECT_EQ(t["subject"], "Crash");
    EXPECT_EQ(t["diagnostics"], QJsonObject());
}

// Nine characters is one short of the ten the message asks for. The red snack bar shows and no row
// is written.
TEST_F(SignedIn, ShortFeedbackIsRefusedBeforeAnyRequest) {
    FeedbackModel feedback(client.get(), [] { return ConnectionSnapshot{}; });
    feedback.setMessage("123456789");
    feedback.submit();
    EXPECT_FALSE(feedback.submitting());
    EXPECT_EQ(SnackBarHost::instance()->text(), "Add a bit more detail (at least 10 characters).");
    EXPECT_TRUE(SnackBarHost::instance()->red());
    EXPECT_TRUE(tickets(*client).isEmpty());
}

// Signing out first makes the insert fail. The red text shows and the typed message is kept for
// another try.
TEST_F(SignedIn, FeedbackFailureKeepsTheFieldsAndShowsTheRedText) {
    FeedbackModel feedback(client.get(), [] { return ConnectionSnapshot{}; });
    feedback.setMessage("The map is empty today.");
    apptest::await(client->signOut());
    feedback.submit();
    ASSERT_TRUE(waitFor(&feedback, &FeedbackModel::changed, [&] { return !feedback.submitting(); }));
    EXPECT_EQ(SnackBarHost::instance()->text(), "Unable to send feedback. Please try again later.");
    EXPECT_TRUE(SnackBarHost::instance()->red());
    EXPECT_EQ(feedback.message(), "The map is empty today.");
}

TEST_F(SignedIn, SubmitFeedbackChecksInOrder) {
    struct Case {
        const char* category;
        QString subject;
        const char* message;
        const char* error;
    };
    // Each case is valid except in the one field its error names: an unknown category, an
    // 81-character subject, a 5-character message. Signed out with valid fields, the error is the
    // sign-in one.
    for (const Case& c :
         {Case{"praise", "", "long enough text", "Invalid argument(s) (category): Invalid category."},
          Case{"bug", QString(81, 'x'), "long enough text",
               "Invalid argument(s) (subject): Subject too long."},
          Case{"bug", "", "short", "Invalid argument(s): Add a bit more detail (at least 10 characters)."}}) {
        const BackendResult r =
            apptest::await(submitFeedback(c.category, {}, c.message, c.subject, client.get()));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.text().toStdString(), c.error);
    }
    apptest::await(client->signOut());
    const BackendResult r = apptest::await(submitFeedback("bug", {}, "long enough text", "", client.get()));
    EXPECT_EQ(r.error.text(), "Bad state: User not logged in.");
}

// ---- delete account ----

TEST_F(SignedIn, DeleteAccountRemovesItAndSignsOut) {
    // The registered device shows the account's data is gone once the account is deleted and
    // signed in again.
    const auto device = pagestest::registerDevice(*client, pagestest::testPublicKey(3));
    ASSERT_TRUE(device.has_value());
    DeleteAccountModel account(client.get());
    QSignalSpy deleted(&account, &DeleteAccountModel::deleted);
    // The confirmation word is trimmed, so spaces around DELETE are accepted, and deleting turns
    // true at once.
    account.deleteAccount("  DELETE ");
    EXPECT_TRUE(account.deleting());
    ASSERT_TRUE(deleted.wait(10000));
    EXPECT_FALSE(client->signedIn());
    // Signing in again makes a new, empty account.
    ASSERT_TRUE(dev.signIn(*client, QStringLiteral("ana@example.com")));
    const BackendResult devices = apptest::await(client->select("devices", RestQuery()));
    EXPECT_TRUE(devices.data.toArray().isEmpty());
}

TEST_F(SignedIn, DeleteAccountNeedsTheWord) {
    DeleteAccountModel account(client.get());
    // The word is case-sensitive and required. Each refusal shows the red snack bar and leaves the
    // user signed in.
    for (const char* word : {"delete", "Delete", ""}) {
        account.deleteAccount(word);
        EXPECT_FALSE(account.deleting());
        EXPECT_EQ(SnackBarHost::instance()->text(), "Type DELETE to confirm.");
        EXPECT_TRUE(SnackBarHost::instance()->red());
    }
    EXPECT_TRUE(client->signedIn());
}

// Registration stores the device id in the temporary preferences. Deleting the account must put
// registration back to idle and clear both the stored id and the one it holds.
TEST_F(SignedIn, DeleteAccountClearsTheStoredDeviceIdAndSignsOut) {
    QTemporaryDir tmp;
    Preferences prefs(tmp.filePath("prefs.ini"));
    DeviceService service(client.get());
    DeviceInitNotifier registration(&service, &prefs, client.get());
    registration.init(pagestest::testPublicKey(5));
    ASSERT_TRUE(waitFor(&registration, &DeviceInitNotifier::stateChanged,
                        [&] { return registration.kind() == DeviceInitNotifier::Kind::ready; }));
    ASSERT_EQ(getCurrentDeviceId(prefs), registration.deviceId());

    DeleteAccountModel account(client.get());
    QSignalSpy deleted(&account, &DeleteAccountModel::deleted);
    account.deleteAccount("DELETE");
    ASSERT_TRUE(deleted.wait(10000));
    ASSERT_TRUE(waitFor(&registration, &DeviceInitNotifier::stateChanged,
                        [&] { return registration.kind() == DeviceInitNotifier::Kind::idle; }));
    EXPECT_FALSE(getCurrentDeviceId(prefs).has_value());
    EXPECT_TRUE(registration.deviceId().isEmpty());
    EXPECT_FALSE(client->signedIn());
}

TEST(DeleteAccount, RefusalOrOtherStatusKeepsTheUserSignedIn) {
    // Both a 500 and a 202 count as refusals. The error text shows and no logout request is made,
    // so the user stays signed in.
    for (int status : {500, 202}) {
        ScriptedHttpServer server;
        server.script("/functions/v1/delete_account",
                      {ScriptedHttpServer::answer(status, R"({"ok":false})")});
        auto client = scriptedClient(server);
        DeleteAccountModel account(client.get());
        account.deleteAccount("DELETE");
        ASSERT_TRUE(waitFor(&account, &DeleteAccountModel::changed, [&] { return !account.deleting(); }));
        EXPECT_EQ(SnackBarHost::instance()->text(), "Unable to delete account. Please try again later.")
            << status;
        EXPECT_EQ(server.count("/auth/v1/logout"), 0);
        // The shared snack bar is hidden so the next status starts without the previous text.
        SnackBarHost::instance()->hide();
    }
}

// ---- devices ----

// Stores `id` as this computer's device id (none when empty).
Preferences* withCurrentId(Preferences* prefs, const QString& id) {
    if (!id.isEmpty()) setCurrentDeviceId(*prefs, id);
    return prefs;
}

// The page's model over `client` with preferences of its own.
struct DevicePage {
    explicit DevicePage(BackendClient* client, const QString& currentId = {})
        : prefs(tmp.filePath("prefs.ini")), model(client, withCurrentId(&prefs, currentId), nullptr) {}
    // Waits until both a first load (Loading) and a reload (refreshing) have ended.
    bool load() {
        model.load();
        return waitFor(&model, &DeviceManagementModel::changed, [&] {
            return model.state() != DeviceManagementModel::State::Loading && !model.refreshing();
        });
    }
    // An index past the end of the list gives an empty map.
    QVariantMap card(int i) const { return model.deviceMaps().value(i).toMap(); }

    QTemporaryDir tmp;
    Preferences prefs;
    DeviceManagementModel model;
};

// mine is registered last, so it is listed first, marked as this computer and not revocable. The
// older device can be revoked.
TEST_F(SignedIn, DevicesListNewestFirstWithThisComputerMarked) {
    const auto older = pagestest::registerDevice(*client, pagestest::testPublicKey(6), "Kantor");
    const auto mine = pagestest::registerDevice(*client, pagestest::testPublicKey(7), "Rumah");
    ASSERT_TRUE(older && mine);
    DevicePage page(client.get(), *mine);
    EXPECT_EQ(page.model.state(), DeviceManagementModel::State::Loading);
    ASSERT_TRUE(page.load());
    ASSERT_EQ(page.model.state(), DeviceManagementModel::State::Loaded);
    EXPECT_EQ(page.model.headerText(), "2 perangkat aktif");
    ASSERT_EQ(page.model.devices().size(), 2);
    EXPECT_EQ(page.card(0)["name"], "Rumah");
    EXPECT_EQ(page.card(0)["isCurrent"], true);
    EXPECT_EQ(page.card(0)["canRevoke"], false);
    EXPECT_EQ(page.card(0)["subtitle"], "Terakhir dilihat 0 menit lalu");
    EXPECT_EQ(page.card(1)["name"], "Kantor");
    EXPECT_EQ(page.card(1)["isCurrent"], false);
    EXPECT_EQ(page.card(1)["canRevoke"], true);
}

TEST_F(SignedIn, RenameAndRevokeReachTheBackendAndReloadTheList) {
    const auto other = pagestest::registerDevice(*client, pagestest::testPublicKey(8), "Kantor");
    const auto mine = pagestest::registerDevice(*client, pagestest::testPublicKey(9), "Rumah");
    ASSERT_TRUE(other && mine);
    DevicePage page(client.get(), *mine);
    ASSERT_TRUE(page.load());
    QSignalSpy finished(&page.model, &DeviceManagementModel::actionFinished);

    // The new name is trimmed. actionFinished's first argument reports success, and then a reload
    // shows the new name.
    page.model.rename(*mine, "  Laptop kerja ");
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished.takeFirst().value(0), true);
    ASSERT_TRUE(waitFor(&page.model, &DeviceManagementModel::changed,
                        [&] { return page.card(0)["name"] == "Laptop kerja"; }));

    // After the revoke, the reloaded card shows the revoked status, is inactive and cannot be
    // revoked again, and the active count drops from 2 to 1.
    page.model.revoke(*other);
    ASSERT_TRUE(finished.wait(10000));
    ASSERT_TRUE(waitFor(&page.model, &DeviceManagementModel::changed,
                        [&] { return page.card(1)["subtitle"] == "Status: revoked"; }));
    EXPECT_EQ(page.card(1)["isActive"], false);
    EXPECT_EQ(page.card(1)["canRevoke"], false);
    EXPECT_EQ(page.model.headerText(), "1 perangkat aktif");
}

// d1 is active and d2 is revoked.
constexpr char kTwoDevices[] = R"([{"id":"d1","name":"Laptop","status":"active"},
                                   {"id":"d2","name":"Lama","status":"revoked"}])";

// None of these calls sends anything: renames to the same name after trimming, to an empty or
// blank name, or of an unknown id, and revokes of this computer, a revoked device or an unknown
// one. The only requests are the two list reads.
TEST(Devices, ChangesThatAreNoChangeSendNothing) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, kTwoDevices)});
    auto client = scriptedClient(server);
    DevicePage page(client.get(), QStringLiteral("d1"));
    ASSERT_TRUE(page.load());
    for (const char* name : {"Laptop", " Laptop ", "", "   "}) page.model.rename("d1", name);
    page.model.rename("nope", "Other");
    // This computer, a revoked device and an unknown one are never revoked.
    for (const char* id : {"d1", "d2", "nope"}) page.model.revoke(id);
    // A last read that the refused calls would have come before.
    ASSERT_TRUE(page.load());
    EXPECT_EQ(server.count("/rest/v1/rpc"), 0);
    EXPECT_EQ(server.count("/rest/v1/devices"), 2);
}

// A 500 from the rename RPC reports false, triggers no list read and leaves the card with its old
// name.
TEST(Devices, AFailedRenameIsNotShownAndDoesNotReload) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, kTwoDevices)});
    server.script("/rest/v1/rpc/rename_device", {ScriptedHttpServer::answer(500, R"({"message":"boom"})")});
    auto client = scriptedClient(server);
    DevicePage page(client.get());
    ASSERT_TRUE(page.load());
    QSignalSpy finished(&page.model, &DeviceManagementModel::actionFinished);
    page.model.rename("d2", "Baru");
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished.first().value(0), false);
    EXPECT_EQ(server.count("/rest/v1/devices"), 1);
    EXPECT_EQ(page.model.state(), DeviceManagementModel::State::Loaded);
    EXPECT_EQ(page.card(1)["name"], "Lama");
}

// The failure text is a fixed prefix plus the server's message. A later successful load clears it
// and shows zero active devices.
TEST(Devices, AFailedListShowsItsTextUntilARetrySucceeds) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(500, R"({"message":"boom"})"),
                                       ScriptedHttpServer::answer(200, "[]")});
    auto client = scriptedClient(server);
    DevicePage page(client.get());
    ASSERT_TRUE(page.load());
    ASSERT_EQ(page.model.state(), DeviceManagementModel::State::Failed);
    EXPECT_TRUE(page.model.failureText().startsWith("Gagal memuat perangkat: "));
    EXPECT_TRUE(page.model.failureText().contains("boom")) << page.model.failureText().toStdString();
    ASSERT_TRUE(page.load());
    EXPECT_EQ(page.model.state(), DeviceManagementModel::State::Loaded);
    EXPECT_TRUE(page.model.devices().isEmpty());
    EXPECT_EQ(page.model.headerText(), "0 perangkat aktif");
    EXPECT_TRUE(page.model.failureText().isEmpty());
}

// A reload keeps the old two-row list and the Loaded state while refreshing is true. The new
// answer has a row with only an id, which shows as "Unknown Device" with "Aktif".
TEST(Devices, AReloadKeepsTheListOnScreenUntilTheNewOneArrives) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, kTwoDevices),
                                       ScriptedHttpServer::answer(200, R"([{"id":"d3"}])")});
    auto client = scriptedClient(server);
    DevicePage page(client.get());
    ASSERT_TRUE(page.load());
    page.model.load();
    EXPECT_EQ(page.model.state(), DeviceManagementModel::State::Loaded);
    EXPECT_TRUE(page.model.refreshing());
    EXPECT_EQ(page.model.devices().size(), 2);
    ASSERT_TRUE(
        waitFor(&page.model, &DeviceManagementModel::changed, [&] { return !page.model.refreshing(); }));
    ASSERT_EQ(page.model.devices().size(), 1);
    EXPECT_EQ(page.card(0)["name"], "Unknown Device");
    EXPECT_EQ(page.card(0)["subtitle"], "Aktif");
}

// The model follows the registration notifier, built here with no client. reset removes the stored
// id, and the cards lose their mark without a new list request.
TEST(Devices, TheMarkFollowsTheStoredIdWithoutReadingTheListAgain) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, kTwoDevices)});
    auto client = scriptedClient(server);
    QTemporaryDir tmp;
    Preferences prefs(tmp.filePath("prefs.ini"));
    setCurrentDeviceId(prefs, "d1");
    DeviceService service(client.get());
    DeviceInitNotifier registration(&service, &prefs, nullptr);
    DeviceManagementModel model(client.get(), &prefs, &registration);
    model.load();
    ASSERT_TRUE(waitFor(&model, &DeviceManagementModel::changed,
                        [&] { return model.state() == DeviceManagementModel::State::Loaded; }));
    EXPECT_EQ(model.deviceMaps().value(0).toMap()["isCurrent"], true);
    // Sign-out removes the stored id: no card is this computer any more.
    registration.reset();
    EXPECT_EQ(model.deviceMaps().value(0).toMap()["isCurrent"], false);
    EXPECT_EQ(model.deviceMaps().value(0).toMap()["canRevoke"], true);
    EXPECT_EQ(server.count("/rest/v1/devices"), 1);
}

}  // namespace

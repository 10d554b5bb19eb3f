// The session history against the dev backend, its retries and its rows.
#include "features/history/history_model.h"

#include <gtest/gtest.h>

#include "support/pages/page_models_fixture.h"

namespace {

// The two recorded sessions come back with the running one first. sg-sin was recorded with no
// traffic and the extra arguments "user" and true, and its card reads Active for both status and
// duration. de-fra comes second as a completed card.
TEST_F(SignedIn, history_lists_sessions_newest_first) {
    const auto device = pagestest::registerDevice(*client, pagestest::testPublicKey(2));
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(pagestest::recordSession(*client, *device, "de-fra", 1610612736, 2048));
    ASSERT_TRUE(pagestest::recordSession(*client, *device, "sg-sin", 0, 0, "user", true));
    HistoryModel history(client.get(), HistoryModel::Options{});
    history.load();
    // The wait ends as soon as the state leaves Loading, whether for Loaded or Failed, so the next
    // assertion is what tells the two apart.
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
    // 1610612736 bytes is 1.5 × 1024³ and shows as "1.50 GB" with two decimals. 2048 bytes is 2 ×
    // 1024 and shows as "2.0 KB" with one.
    EXPECT_EQ(ended["inText"], "1.50 GB");
    EXPECT_EQ(ended["outText"], "2.0 KB");
    EXPECT_EQ(ended["reason"], "");
}

TEST_F(SignedIn, history_of_a_new_account_is_empty) {
    HistoryModel history(client.get(), HistoryModel::Options{});
    history.load();
    ASSERT_TRUE(waitFor(&history, &HistoryModel::changed,
                        [&] { return history.state() != HistoryModel::State::Loading; }));
    EXPECT_EQ(history.state(), HistoryModel::State::Loaded);
    EXPECT_TRUE(history.sessions().isEmpty());
    // An empty list counts as a good answer, so the model stops after its first attempt and does
    // not retry.
    EXPECT_EQ(history.attempts(), 1);
}

// One scripted run: the answers the server gives in order, and the state, attempt count and number
// of cards the model must end with.
struct HistoryScript {
    const char* name;
    QList<ScriptedHttpServer::Step> steps;
    HistoryModel::State state;
    int attempts;
    int cards;
};

// gtest prints a failing parameter through PrintTo, so a case is named by its script instead of
// being dumped as raw bytes.
void PrintTo(const HistoryScript& s, std::ostream* os) {
    *os << s.name;
}

class HistoryRetries : public ::testing::TestWithParam<HistoryScript> {};

// Each attempt is one request, so the model's count and the server's count must agree. With three
// pauses the cases below expect at most four attempts.
TEST_P(HistoryRetries, four_attempts_then_the_failure_view) {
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

// A row with status "error", a free-text reason and a 59-second duration. It is answered on the
// last attempt of one script and on its own in the failed-card test.
const QByteArray kFailedRow =
    R"([{"id":"s1","server_name":"Singapore","started_at":"2025-03-05T14:07:00Z","status":"error",
        "disconnect_reason":"handshake timeout","duration_secs":59}])";

// four_failures and row_without_start each script one step yet expect four requests, so the server
// keeps giving its last step. A row without started_at counts as a failed attempt and is retried.
// An object in place of a list ends Loaded and empty after one attempt.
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

// Status "error" reads as a failed card. A reason that is not a known code is shown as sent, and
// 59 seconds is written as "59s".
TEST(History, failed_session_shows_its_reason) {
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

}  // namespace

namespace {

// The backend's close reasons are the app's own codes: a failed card says them as sentences.
TEST(History, close_reasons_read_as_sentences) {
    // Known codes become sentences, an unknown text passes through unchanged, and a reason of only
    // spaces becomes empty.
    const struct {
        const char* reason;
        const char* shown;
    } cases[] = {
        {"tunnel_unhealthy", "The connection to the server was lost."},
        {"user", "Disconnected by you."},
        {"orphan_recovered", "Closed when the app started again after the connection ended."},
        {"peer_removed_by_admin", "The connection ended unexpectedly."},
        {"The server was restarted.", "The server was restarted."},
        {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(closeReasonText(QString::fromUtf8(c.reason)), c.shown) << c.reason;

    // The card is built for a moment 60 seconds after the start. With the same code, the reason
    // shows while the status is "failed" and is dropped once the status is "ended".
    SessionRecord lost;
    lost.serverName = QStringLiteral("Indonesia - Jakarta");
    lost.startedAt = QDateTime(QDate(2025, 3, 5), QTime(14, 7));
    lost.status = QStringLiteral("failed");
    lost.disconnectReason = QStringLiteral("tunnel_unhealthy");
    EXPECT_EQ(sessionCard(lost, lost.startedAt.addSecs(60))["reason"], "The connection to the server was lost.");
    lost.status = QStringLiteral("ended");
    EXPECT_EQ(sessionCard(lost, lost.startedAt.addSecs(60))["reason"], "");
}

}  // namespace

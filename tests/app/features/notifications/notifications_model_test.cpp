// The notification centre against the dev backend and a scripted failure.
#include "features/notifications/notifications_model.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/pages/page_models_fixture.h"

namespace {

// Fifty-one notifications, n0 to n50, are added a minute apart starting ten days ago, plus one
// dismissed. The list drops the dismissed one and keeps the newest fifty, so n0 is the one cut.
TEST_F(SignedIn, notifications_skip_dismissed_and_keep_the_newest50) {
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
    // n50 was created 50 minutes after the ten-day mark, so it is 9 days 23 hours 10 minutes old,
    // and whole days round down to "9h lalu".
    EXPECT_EQ(notifier.itemMaps().first().toMap()["timeText"], "9h lalu");
    for (const LkNotifItem& n : notifier.items()) EXPECT_NE(n.title, "dismissed");
}

// The titles of the notifier's list with their read state.
std::vector<std::pair<std::string, bool>> shown(const NotificationsNotifier& notifier) {
    std::vector<std::pair<std::string, bool>> out;
    for (const LkNotifItem& n : notifier.items()) out.emplace_back(n.title.toStdString(), n.isRead);
    return out;
}

// The first account gets a read notification from ten minutes ago and an unread one from a minute
// ago, and the newer unread one must be listed first.
TEST_F(SignedIn, notifications_of_one_account_never_reach_the_next) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto& [title, read, ago] :
         {std::tuple{"Welcome to Larkspire", true, 600}, std::tuple{"New sign-in on Linux", false, 60}}) {
        ASSERT_EQ(dev.admin("/admin/notifications",
                            QJsonObject{{"email", "ana@example.com"},
                                        {"title", title},
                                        {"is_read", read},
                                        {"created_at", now.addSecs(-ago).toString(Qt::ISODateWithMs)}}),
                  200);
    }
    NotificationsNotifier notifier(client.get());
    const auto settled = [&] {
        return waitFor(&notifier, &NotificationsNotifier::changed,
                       [&] { return notifier.state() != NotificationsNotifier::State::Loading; });
    };
    notifier.refresh();
    ASSERT_TRUE(settled());
    using Shown = std::vector<std::pair<std::string, bool>>;
    ASSERT_EQ(shown(notifier), (Shown{{"New sign-in on Linux", false}, {"Welcome to Larkspire", true}}));

    // A read for the first account is still under way when it signs out.
    notifier.refresh();
    // These are the client's direct BackendCall children that have not finished. The only one is
    // the notification read just started, and spying on it lets the test wait for its late answer.
    QList<BackendCall*> inFlight = client->findChildren<BackendCall*>(Qt::FindDirectChildrenOnly);
    inFlight.removeIf([](const BackendCall* call) { return call->isFinished(); });
    ASSERT_EQ(inFlight.size(), 1);
    QSignalSpy lateReply(inFlight.first(), &BackendCall::finished);
    // Signing out clears the list at once and puts the notifier back to Loading, even though the
    // read is still out.
    client->signOut();
    EXPECT_EQ(notifier.state(), NotificationsNotifier::State::Loading);
    EXPECT_EQ(shown(notifier), Shown{}) << "the list is gone with the sign-out";

    ASSERT_TRUE(dev.signIn(*client, QStringLiteral("ben@example.com")));
    // The reply may already have arrived during the second sign-in, so a count above zero is
    // accepted before waiting up to ten seconds.
    ASSERT_TRUE(lateReply.count() > 0 || lateReply.wait(10000));
    // The late answer arrives while the second account is signed in. It must neither fill the list
    // with the first account's rows nor move the state off Loading.
    EXPECT_EQ(notifier.state(), NotificationsNotifier::State::Loading)
        << "the late answer for the first account is dropped";
    EXPECT_EQ(shown(notifier), Shown{});

    ASSERT_EQ(
        dev.admin("/admin/notifications", QJsonObject{{"email", "ben@example.com"}, {"title", "Hello Ben"}}),
        200);
    // Only a new refresh after the new sign-in loads the second account's own list.
    notifier.refresh();
    ASSERT_TRUE(settled());
    EXPECT_EQ(notifier.state(), NotificationsNotifier::State::Loaded);
    EXPECT_EQ(shown(notifier), (Shown{{"Hello Ben", false}}));
}

// Three answers in turn. A 500 fails. A list whose second row lacks created_at fails as a whole
// and does not show the good row. A list with one complete row loads.
TEST(Notifications, failure_and_a_bad_row_fail_the_whole_list) {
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
    // is_read true from the last answer is kept on the loaded item.
    EXPECT_TRUE(notifier.items().first().isRead);
}

}  // namespace

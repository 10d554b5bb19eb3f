// The notification centre against the dev backend and a scripted failure.
#include "features/notifications/notifications_model.h"

#include <gtest/gtest.h>

#include "support/pages/page_models_fixture.h"

namespace {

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
    EXPECT_EQ(notifier.itemMaps().first().toMap()["timeText"], "9h lalu");
    for (const LkNotifItem& n : notifier.items()) EXPECT_NE(n.title, "dismissed");
}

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
    EXPECT_TRUE(notifier.items().first().isRead);
}

}  // namespace

// Notification ages, and the reading of notification rows and their icons.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "features/notifications/notifications_model.h"

namespace {

// Text that is not a JSON object parses to an empty object.
QJsonObject parse(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Minutes are used under an hour, hours under a day, then whole days, so 48 hours is "2h lalu".
// Thirty seconds ago and a time ten minutes in the future both read "Just now".
TEST(Notifications, ages_in_minutes_hours_and_days) {
    const QDateTime now(QDate(2025, 3, 10), QTime(10, 0));
    struct Case {
        qint64 secondsAgo;
        const char* text;
    };
    for (const Case& c : {Case{30, "Just now"}, Case{59 * 60, "59m lalu"}, Case{23 * 3600, "23j lalu"},
                          Case{48 * 3600, "2h lalu"}, Case{-600, "Just now"}}) {
        EXPECT_EQ(_timeAgo(now.addSecs(-c.secondsAgo), now).toStdString(), c.text) << c.secondsAgo;
    }
}

// Only id and created_at are required. Without a type the icon is "notifications_none", the item
// is unread and the title is empty. A missing created_at, a non-boolean is_read or a numeric
// category each reject the row.
TEST(Notifications, rows_and_their_icons) {
    const auto plain = LkNotifItem::fromJson(parse(R"({"id":"n1","created_at":"2025-03-05T14:07:00Z"})"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->icon(), "notifications_none");
    EXPECT_FALSE(plain->isRead);
    EXPECT_EQ(plain->title, "");
    const auto security = LkNotifItem::fromJson(parse(
        R"({"id":"n2","type":"security_new_device","is_read":true,"created_at":"2025-03-05T14:07:00Z"})"));
    ASSERT_TRUE(security.has_value());
    EXPECT_EQ(security->icon(), "security");
    EXPECT_TRUE(security->isRead);
    for (const char* bad :
         {R"({"id":"n3"})", R"({"id":"n3","created_at":"2025-03-05T14:07:00Z","is_read":"no"})",
          R"({"id":"n3","created_at":"2025-03-05T14:07:00Z","category":1})"}) {
        EXPECT_FALSE(LkNotifItem::fromJson(parse(bad)).has_value()) << bad;
    }
}

}  // namespace

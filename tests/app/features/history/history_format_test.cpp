// Session durations, dates and badges, and the reading of session rows.
#include <gtest/gtest.h>

#include <QJsonObject>

#include "features/history/session_record.h"
#include "support/app/app_test_support.h"

namespace {

using apptest::parse;

// Only the largest unit is shown, except that hours carry any leftover minutes. Leftover seconds
// are dropped from the minute and hour forms, and zero still shows as seconds.
TEST(History, durations_in_seconds_minutes_and_hours) {
    struct Case {
        qint64 s;
        const char* text;
    };
    for (const Case& c : {Case{59, "59s"}, Case{3599, "59m"}, Case{3600, "1j"}, Case{3660, "1j 1m"},
                          Case{7200 + 59, "2j"}, Case{0, "0s"}}) {
        EXPECT_EQ(_formatDuration(c.s).toStdString(), c.text) << c.s;
    }
}

// The Today and Yesterday labels go by elapsed 24-hour spans from now. A time further back than
// those spans uses the numeric date form with the time of day.
TEST(History, dates_by_whole24_hour_spans) {
    const QDateTime now(QDate(2025, 3, 10), QTime(10, 0));
    EXPECT_EQ(_formatDate(now.addSecs(-23 * 3600), now), "Today 11:00");
    EXPECT_EQ(_formatDate(now.addSecs(-25 * 3600), now), "Yesterday 09:00");
    EXPECT_EQ(_formatDate(QDateTime(QDate(2025, 3, 5), QTime(14, 7)), now), "5/3/2025 14:07");
}

// A status outside the known pairs is not mapped, so its label is the status text itself.
TEST(History, status_badges) {
    EXPECT_EQ(statusBadge("active").label, "Active");
    EXPECT_EQ(statusBadge("ended").label, "Completed");
    EXPECT_EQ(statusBadge("completed").tone, StatusBadge::Tone::muted);
    EXPECT_EQ(statusBadge("error").label, "Failed");
    EXPECT_EQ(statusBadge("failed").tone, StatusBadge::Tone::failed);
    EXPECT_EQ(statusBadge("paused").label, "paused");
}

// This copy reads rows through the parse helper from the app test support. The full row must keep
// every value it was given, the bare row must come back filled with defaults, and each bad row
// must give no record at all.
TEST(History, rows_read_with_defaults_or_fail_whole) {
    const auto full = SessionRecord::fromMap(parse(
        R"({"id":"s1","server_name":"Singapore","server_region":"SG","started_at":"2025-03-05T14:07:00Z",
            "ended_at":"2025-03-05T15:07:00Z","duration_secs":3600,"bytes_in":10,"bytes_out":20,
            "status":"error","disconnect_reason":"handshake timeout"})"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->serverName, "Singapore");
    EXPECT_EQ(full->startedAt.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(full->startedAt.toUTC(), QDateTime(QDate(2025, 3, 5), QTime(14, 7), Qt::UTC));
    EXPECT_EQ(full->durationSecs, 3600);
    EXPECT_EQ(full->disconnectReason, "handshake timeout");

    const auto bare = SessionRecord::fromMap(parse(R"({"id":"s2","started_at":"2025-03-05T14:07:00Z"})"));
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->serverName, "Unknown");
    EXPECT_EQ(bare->status, "unknown");
    EXPECT_EQ(bare->bytesIn, 0);
    EXPECT_FALSE(bare->durationSecs.has_value());

    for (const char* bad : {R"({"id":"s3"})", R"({"id":"s3","started_at":"yesterday"})",
                            R"({"id":3,"started_at":"2025-03-05T14:07:00Z"})",
                            R"({"id":"s3","started_at":"2025-03-05T14:07:00Z","bytes_in":1.5})",
                            R"({"id":"s3","started_at":"2025-03-05T14:07:00Z","server_region":7})",
                            R"({"id":"s3","started_at":"2025-03-05T14:07:00Z","ended_at":"soon"})"}) {
        // One bad field is enough to fail the whole row rather than being replaced by its default.
        EXPECT_FALSE(SessionRecord::fromMap(parse(bad)).has_value()) << bad;
    }
}

}  // namespace

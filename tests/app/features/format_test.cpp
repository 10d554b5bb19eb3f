// Formatting of bytes, dates, durations and ages, the device lines, and the reading of session and
// notification rows.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "features/account/delete_account.h"
#include "features/devices/device_management_model.h"
#include "features/feedback/feedback.h"
#include "features/history/session_record.h"
#include "features/notifications/notifications_model.h"
#include "features/usage/format_bytes.h"
#include "features/usage/usage_model.h"

namespace {

// Text that is not a JSON object gives an empty object, which the readers treat as having every
// field missing.
QJsonObject parse(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Both use steps of 1024 with one decimal and differ only at gigabytes, where the card form keeps
// two. Values under 1024, negatives included, stay whole bytes. 1048575 divided by 1024 is about
// 1023.999, which shows as 1024.0 KB, and 1280 divided by 1024 is 1.25, which shows as 1.3.
TEST(Bytes, one_decimal_on_pages_two_for_gigabytes_on_session_cards) {
    struct Case {
        qint64 n;
        const char* page;
        const char* card;
    };
    for (const Case& c : {Case{1023, "1023 B", "1023 B"}, Case{1024, "1.0 KB", "1.0 KB"},
                          Case{1048575, "1024.0 KB", "1024.0 KB"}, Case{1280, "1.3 KB", "1.3 KB"},
                          Case{1073741824, "1.0 GB", "1.00 GB"}, Case{1610612736, "1.5 GB", "1.50 GB"},
                          Case{-5, "-5 B", "-5 B"}, Case{0, "0 B", "0 B"}}) {
        EXPECT_EQ(formatBytes(c.n).toStdString(), c.page) << c.n;
        EXPECT_EQ(formatBytesFine(c.n).toStdString(), c.card) << c.n;
    }
}

// Real numbers are truncated before adding: 1.9 plus 2.9 becomes 1 plus 2, which is 3. A missing
// field counts as zero, and a string or null is counted as zero too. The session count is passed
// through as text, so a string value shows unchanged.
TEST(Usage, totals_truncate_reals_and_count_missing_as_zero) {
    EXPECT_EQ(_totalBytes(parse(R"({"bytes_in":1.9,"bytes_out":2.9})")), 3);
    EXPECT_EQ(_totalBytes(parse(R"({"bytes_in":100})")), 100);
    EXPECT_EQ(_totalBytes(parse(R"({"bytes_in":"7","bytes_out":null})")), 0);
    EXPECT_EQ(sessionCountText(parse("{}")), "0");
    EXPECT_EQ(sessionCountText(parse(R"({"session_count":4})")), "4");
    EXPECT_EQ(sessionCountText(parse(R"({"session_count":"many"})")), "many");
}

// Under a minute shows seconds, and under an hour shows whole minutes, so 3599 gives 59m. From an
// hour on, hours are shown, with minutes added only when they are not zero; 7259 seconds drops its
// 59 seconds and shows 2 hours only.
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

// Today and Yesterday are counted in whole 24-hour spans back from now, not by calendar day: 23
// hours before ten in the morning falls on the previous calendar day at 11:00 yet reads Today.
// Older times show day, month and year without zero padding, then 24-hour time.
TEST(History, dates_by_whole24_hour_spans) {
    const QDateTime now(QDate(2025, 3, 10), QTime(10, 0));
    EXPECT_EQ(_formatDate(now.addSecs(-23 * 3600), now), "Today 11:00");
    EXPECT_EQ(_formatDate(now.addSecs(-25 * 3600), now), "Yesterday 09:00");
    EXPECT_EQ(_formatDate(QDateTime(QDate(2025, 3, 5), QTime(14, 7)), now), "5/3/2025 14:07");
}

// ended and completed share one label and the muted tone, and error and failed share another
// label. Any other status falls through with its raw text as the label.
TEST(History, status_badges) {
    EXPECT_EQ(statusBadge("active").label, "Active");
    EXPECT_EQ(statusBadge("ended").label, "Completed");
    EXPECT_EQ(statusBadge("completed").tone, StatusBadge::Tone::muted);
    EXPECT_EQ(statusBadge("error").label, "Failed");
    EXPECT_EQ(statusBadge("failed").tone, StatusBadge::Tone::failed);
    EXPECT_EQ(statusBadge("paused").label, "paused");
}

// started_at keeps its instant but is turned into local time. Missing optional fields take
// defaults. A field that is present with the wrong type, a real where an integer is expected, or
// an unreadable date rejects the whole row, and a missing started_at rejects it too.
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
        EXPECT_FALSE(SessionRecord::fromMap(parse(bad)).has_value()) << bad;
    }
}

// Anything under a minute, including a time in the future, reads Just now. Larger ages are
// truncated to whole minutes, hours or days, so 48 hours gives 2 days.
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

// A row needs only an id and created_at. Without a type it gets the default icon name, is_read
// defaults to false and the title to empty. A present but wrongly typed is_read or category
// rejects the row.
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

// Text is trimmed before the checks, so padding neither helps reach the minimum nor counts toward
// the limit.
TEST(Feedback, message_checks) {
    EXPECT_EQ(validateFeedbackMessage("   "), "Please describe your feedback first.");
    EXPECT_EQ(validateFeedbackMessage("  123456789  "), "Add a bit more detail (at least 10 characters).");
    EXPECT_FALSE(validateFeedbackMessage("1234567890").has_value());
    EXPECT_EQ(validateFeedbackMessage(QString(2001, QLatin1Char('x'))),
              "Message limited to 2000 characters.");
    EXPECT_FALSE(validateFeedbackMessage(QString(2000, QLatin1Char('x'))).has_value());
}

// A null controller is allowed and yields the disconnected default.
TEST(Feedback, without_a_controller_the_snapshot_is_disconnected_with_no_server) {
    const ConnectionSnapshot s = connectionSnapshot(nullptr);
    EXPECT_EQ(s.tunnelState, "disconnected");
    EXPECT_FALSE(s.regionCode.has_value());
    EXPECT_FALSE(s.loadPercent.has_value());
}

// Keys for the server are written even when empty, as JSON nulls.
TEST(Feedback, diagnostics_carry_nulls_without_a_chosen_server) {
    const QJsonObject d = feedbackDiagnostics(ConnectionSnapshot{});
    EXPECT_EQ(d.value("tunnel_state"), "disconnected");
    EXPECT_TRUE(d.value("selected_server_region").isNull());
    EXPECT_TRUE(d.value("selected_server_load_percent").isNull());
    const QJsonObject chosen = feedbackDiagnostics(ConnectionSnapshot{"connected", QStringLiteral("SG"), 60});
    EXPECT_EQ(chosen.value("selected_server_region"), "SG");
    EXPECT_EQ(chosen.value("selected_server_load_percent"), 60);
}

// Truncation also decides the unit boundaries: one second short of an hour still reads as minutes.
TEST(Devices, subtitles_by_status_and_last_seen_age) {
    const QDateTime now(QDate(2025, 3, 10), QTime(10, 0));
    struct Case {
        const char* status;
        std::optional<qint64> secondsAgo;
        const char* text;
    };
    for (const Case& c : {Case{"revoked", 60, "Status: revoked"}, Case{"active", std::nullopt, "Aktif"},
                          Case{"active", 59 * 60 + 59, "Terakhir dilihat 59 menit lalu"},
                          Case{"active", 3600, "Terakhir dilihat 1 jam lalu"},
                          Case{"active", 23 * 3600 + 59 * 60, "Terakhir dilihat 23 jam lalu"},
                          Case{"active", 24 * 3600, "Terakhir dilihat 1 hari lalu"},
                          Case{"active", 25 * 3600, "Terakhir dilihat 1 hari lalu"},
                          Case{"active", 30, "Terakhir dilihat 0 menit lalu"},
                          // A clock ahead of ours is no negative age.
                          Case{"active", -600, "Terakhir dilihat 0 menit lalu"}}) {
        RegisteredDevice d{"id", "Laptop", c.status, std::nullopt};
        if (c.secondsAgo) d.lastSeenAt = now.addSecs(-*c.secondsAgo);
        EXPECT_EQ(deviceSubtitle(d, now).toStdString(), c.text)
            << c.status << " " << c.secondsAgo.value_or(-1);
    }
}

// Only active devices are counted; revoked entries are skipped.
TEST(Devices, header_counts_only_active_devices) {
    EXPECT_EQ(activeDevicesText({}), "0 perangkat aktif");
    EXPECT_EQ(
        activeDevicesText({{"a", "A", "active", {}}, {"b", "B", "revoked", {}}, {"c", "C", "active", {}}}),
        "2 perangkat aktif");
}

// The word is trimmed and then compared case sensitively, so only the upper-case form passes.
TEST(DeleteAccount, only_the_upper_case_word_trimmed) {
    EXPECT_TRUE(isDeleteConfirmationValid("  DELETE "));
    EXPECT_FALSE(isDeleteConfirmationValid("delete"));
    EXPECT_FALSE(isDeleteConfirmationValid("Delete"));
    EXPECT_FALSE(isDeleteConfirmationValid(""));
}

}  // namespace

#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

#include "core/app_error.h"
#include "lk/expected.h"

// One row of "get_session_history".
struct SessionRecord {
    QString serverName;
    QDateTime startedAt;  // local time
    std::optional<qint64> durationSecs;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    QString status;
    std::optional<QString> disconnectReason;

    // Fails for a row whose members have the wrong type or whose "started_at" is missing or
    // not a date-time.
    static lk::Expected<SessionRecord, AppError> fromMap(const QJsonObject& row);
};

// An ISO-8601 date-time text in local time; none when it is not one.
std::optional<QDateTime> parseIsoDateTime(const QString& text);

// _formatDate: "Today 14:07", "Yesterday 09:30" or "5/3/2025 14:07" by whole 24-hour spans to `now`.
QString _formatDate(const QDateTime& t, const QDateTime& now);
// _formatDuration: "59s", "59m", "1j", "1j 1m".
QString _formatDuration(qint64 seconds);

// _StatusBadge: the label and whether its colour is green, red or muted.
struct StatusBadge {
    enum class Tone { active, failed, muted };
    QString label;
    Tone tone = Tone::muted;
};
StatusBadge statusBadge(const QString& status);

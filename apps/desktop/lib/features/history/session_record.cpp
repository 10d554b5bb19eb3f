/*
 * Turns rows of the session history into SessionRecord values and formats their fields for the
 * cards. fromMap checks each member's JSON type through small readers, which give an empty
 * optional for an absent or null member and an error naming the key otherwise, and then fills in
 * defaults. parseIsoDateTime, _formatDate, _formatDuration and statusBadge are helpers that take
 * already parsed values and keep no state.
 */
#include "features/history/session_record.h"

#include <cmath>

namespace {

AppError _rowError(const char* key) {
    return AppError::format(QStringLiteral("Session row: bad \"%1\"").arg(QLatin1String(key)));
}

// A whole number; a fraction or a value too large is not one.
std::optional<qint64> _integer(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (std::trunc(d) != d || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<qint64>(d);
}

// Absent or null: `fallback`; an integer: it; anything else fails.
lk::Expected<std::optional<qint64>, AppError> _optInt(const QJsonObject& row, const char* key) {
    // An engaged result holds the number and an empty one means absent or null; each caller
    // chooses its own default through value_or.
    const QJsonValue v = row.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::optional<qint64>{};
    const auto n = _integer(v);
    if (!n) return lk::unexpected(_rowError(key));
    return n;
}

lk::Expected<std::optional<QString>, AppError> _optText(const QJsonObject& row, const char* key) {
    const QJsonValue v = row.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::optional<QString>{};
    if (!v.isString()) return lk::unexpected(_rowError(key));
    return std::optional<QString>(v.toString());
}

QString _time(const QDateTime& t) {
    return t.toString(QStringLiteral("HH:mm"));
}

}  // namespace

// Text with milliseconds is tried first and plain ISO second. A text carrying an offset or "Z" is
// converted, so the result reads in the local clock.
std::optional<QDateTime> parseIsoDateTime(const QString& text) {
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid()) return std::nullopt;
    return t.toLocalTime();
}

// Checks run in this order: id, server_region, ended_at, started_at, and then the text and number
// members. The error names the first key that fails.
lk::Expected<SessionRecord, AppError> SessionRecord::fromMap(const QJsonObject& row) {
    const QJsonValue id = row.value(QLatin1String("id"));
    if (!id.isString()) return lk::unexpected(_rowError("id"));
    const auto region = _optText(row, "server_region");
    if (!region) return lk::unexpected(region.error());
    const auto ended = _optText(row, "ended_at");
    if (!ended) return lk::unexpected(ended.error());
    if (*ended && !parseIsoDateTime(**ended)) return lk::unexpected(_rowError("ended_at"));

    const QJsonValue started = row.value(QLatin1String("started_at"));
    if (!started.isString()) return lk::unexpected(_rowError("started_at"));
    const auto startedAt = parseIsoDateTime(started.toString());
    if (!startedAt) return lk::unexpected(_rowError("started_at"));

    const auto server = _optText(row, "server_name");
    const auto status = _optText(row, "status");
    const auto reason = _optText(row, "disconnect_reason");
    const auto duration = _optInt(row, "duration_secs");
    const auto in = _optInt(row, "bytes_in");
    const auto out = _optInt(row, "bytes_out");
    // All six readers run before any result is checked, so a row with several bad members reports
    // server_name, status or disconnect_reason before any number.
    for (const auto* t : {&server, &status, &reason}) {
        if (!*t) return lk::unexpected(t->error());
    }
    for (const auto* n : {&duration, &in, &out}) {
        if (!*n) return lk::unexpected(n->error());
    }

    SessionRecord r;
    // A missing server name becomes "Unknown", a missing status "unknown" and missing byte counts
    // 0, while duration and reason stay empty optionals.
    r.serverName = server->value_or(QStringLiteral("Unknown"));
    r.startedAt = *startedAt;
    r.durationSecs = *duration;
    r.bytesIn = in->value_or(0);
    r.bytesOut = out->value_or(0);
    r.status = status->value_or(QStringLiteral("unknown"));
    r.disconnectReason = *reason;
    return r;
}

QString _formatDate(const QDateTime& t, const QDateTime& now) {
    // This counts whole 24-hour spans, not calendar days. A start 23 hours before now gives
    // "Today" even if it fell on the previous date, and 30 hours gives "Yesterday". A start less
    // than a day after now also gives 0, so it reads "Today".
    const qint64 days = t.msecsTo(now) / (24 * 3600 * 1000);  // truncated toward zero
    if (days == 0) return QStringLiteral("Today ") + _time(t);
    if (days == 1) return QStringLiteral("Yesterday ") + _time(t);
    const QDate d = t.date();
    return QStringLiteral("%1/%2/%3 ").arg(d.day()).arg(d.month()).arg(d.year()) + _time(t);
}

// Traced: 3725 s gives h = 1 and 125 s left over, so m = 2 and the text is "1j 2m". 3600 gives
// "1j" and 3599 gives "59m".
QString _formatDuration(qint64 s) {
    if (s < 60) return QString::number(s) + QLatin1Char('s');
    if (s < 3600) return QString::number(s / 60) + QLatin1Char('m');
    const qint64 h = s / 3600;
    const qint64 m = (s % 3600) / 60;
    if (m == 0) return QString::number(h) + QLatin1Char('j');
    return QString::number(h) + QStringLiteral("j ") + QString::number(m) + QLatin1Char('m');
}

// Two backend spellings each map to Completed and to Failed; any other status shows its own text
// with the muted tone.
StatusBadge statusBadge(const QString& status) {
    if (status == QLatin1String("active")) return {QStringLiteral("Active"), StatusBadge::Tone::active};
    if (status == QLatin1String("completed") || status == QLatin1String("ended"))
        return {QStringLiteral("Completed"), StatusBadge::Tone::muted};
    if (status == QLatin1String("error") || status == QLatin1String("failed"))
        return {QStringLiteral("Failed"), StatusBadge::Tone::failed};
    return {status, StatusBadge::Tone::muted};
}

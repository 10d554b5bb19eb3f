/*
 * Loads the user's session history once per model and turns each record into a card map for QML.
 * load() starts at most one run, and attempt() calls the get_session_history RPC. Any failure goes
 * to attemptFailed(): no client, an error result, a row that is not an object, or a row
 * SessionRecord cannot parse. attemptFailed() retries after a configured pause until kAttempts
 * tries are spent, then marks the model Failed.
 */
#include "features/history/history_model.h"

#include <QJsonArray>
#include <QTimer>

#include "core/user_text.h"
#include "features/common/app_objects.h"
#include "features/usage/format_bytes.h"
#include "shared/backend/backend_client.h"

namespace {

// Counts the first try, so at most three retries follow it.
constexpr int kAttempts = 4;

// muted is also the fall-through for any tone not listed.
QString _tone(StatusBadge::Tone t) {
    switch (t) {
        case StatusBadge::Tone::active:
            return QStringLiteral("active");
        case StatusBadge::Tone::failed:
            return QStringLiteral("failed");
        case StatusBadge::Tone::muted:
            break;
    }
    return QStringLiteral("muted");
}

}  // namespace

QString closeReasonText(const QString& reason) {
    const QString r = reason.trimmed();
    // A blank reason yields an empty string, so the card shows no reason line.
    if (r.isEmpty()) return QString();
    if (r == QLatin1String("tunnel_unhealthy")) return QStringLiteral("The connection to the server was lost.");
    if (r == QLatin1String("user")) return QStringLiteral("Disconnected by you.");
    if (r == QLatin1String("orphan_recovered"))
        return QStringLiteral("Closed when the app started again after the connection ended.");
    // An unknown code that reads as a sentence is shown as is; anything else gets the generic
    // line.
    if (readsAsSentence(r)) return r;
    return QStringLiteral("The connection ended unexpectedly.");
}

QVariantMap sessionCard(const SessionRecord& r, const QDateTime& now) {
    const StatusBadge badge = statusBadge(r.status);
    QString duration;
    if (r.durationSecs) {
        duration = _formatDuration(*r.durationSecs);
    } else {
        // With no duration, an active session reads Active and any other status a dash.
        duration = r.status == QLatin1String("active") ? QStringLiteral("Active") : QStringLiteral("—");
    }
    // Only error or failed sessions carry a reason; any other session gets an empty string even
    // when the record has one.
    const bool failed = r.status == QLatin1String("error") || r.status == QLatin1String("failed");
    return {
        {QStringLiteral("serverName"), r.serverName},
        {QStringLiteral("statusLabel"), badge.label},
        {QStringLiteral("statusTone"), _tone(badge.tone)},
        {QStringLiteral("dateText"), _formatDate(r.startedAt, now)},
        {QStringLiteral("durationText"), duration},
        {QStringLiteral("inText"), formatBytesFine(r.bytesIn)},
        {QStringLiteral("outText"), formatBytesFine(r.bytesOut)},
        {QStringLiteral("reason"), failed ? closeReasonText(r.disconnectReason.value_or(QString())) : QString()},
    };
}

HistoryModel::HistoryModel(QObject* parent) : HistoryModel(appobjects::backend(), Options{}, parent) {}

HistoryModel::HistoryModel(BackendClient* client, Options options, QObject* parent)
    : QObject(parent), client_(client), options_(std::move(options)) {}

QVariantList HistoryModel::sessions() const {
    const QDateTime now = QDateTime::currentDateTime();
    QVariantList out;
    for (const SessionRecord& r : records_) out.append(sessionCard(r, now));
    return out;
}

void HistoryModel::load() {
    // started_ stays true after a final failure, so calling load again never retries on the same
    // model.
    if (started_) return;
    started_ = true;
    attempt();
}

void HistoryModel::attempt() {
    ++attempts_;
    if (!client_) return attemptFailed();
    client_->rpc(QStringLiteral("get_session_history"), {{QStringLiteral("p_limit"), 100}})
        ->then(this, [this](const BackendResult& r) {
            if (!r.ok) return attemptFailed();
            QList<SessionRecord> records;
            // A payload that is not an array, null included, counts as an empty history, not as a
            // failure.
            if (r.data.isArray()) {
                for (const QJsonValue& row : r.data.toArray()) {
                    // One bad row fails the whole attempt; no partial list is kept.
                    if (!row.isObject()) return attemptFailed();
                    auto rec = SessionRecord::fromMap(row.toObject());
                    if (!rec) return attemptFailed();
                    records.append(std::move(*rec));
                }
            }
            // Records change only on a fully parsed answer, so a failed attempt keeps whatever was
            // there.
            records_ = std::move(records);
            state_ = State::Loaded;
            emit changed();
        });
}

void HistoryModel::attemptFailed() {
    if (attempts_ >= kAttempts) {
        state_ = State::Failed;
        emit changed();
        return;
    }
    // The pause list is indexed from zero by failed attempt: after the first failure attempts_ is
    // 1, giving retryPausesMs[0]. A missing entry means 0 ms, which retries on the next event-loop
    // turn.
    const int pause = options_.retryPausesMs.value(attempts_ - 1, 0);
    QTimer::singleShot(pause, this, &HistoryModel::attempt);
}

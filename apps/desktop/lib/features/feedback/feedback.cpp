/*
 * Builds and sends a feedback ticket. The free functions check the message, snapshot the VPN
 * connection, assemble diagnostics and insert the ticket row. When a check fails, they return a
 * BackendCall already settled with the error. FeedbackModel holds the form fields and freezes them
 * while a send is in flight. On submit it validates, reads the connection if diagnostics are
 * attached, sends, and reports the outcome in the shared snack bar. On success it also queues a
 * router pop.
 */
#include "features/feedback/feedback.h"

#include <QJsonArray>
#include <QSysInfo>

#include "core/env.h"
#include "core/router.h"
#include "features/common/app_objects.h"
#include "features/help/snack_bar_host.h"
#include "shared/backend/backend_client.h"
#include "src/vpn_controller.h"

namespace {

// The only categories submitFeedback accepts; any other string is refused before a request.
const QStringList _categories = {QStringLiteral("bug"), QStringLiteral("feature"), QStringLiteral("question"),
                                 QStringLiteral("other")};

// Wraps an error in an already-settled call, so callers handle refusals through the same then()
// path as real requests.
BackendCall* _refused(BackendClient* client, AppError error) {
    BackendResult r;
    r.error = std::move(error);
    return BackendCall::settled(client, r);
}

}  // namespace

ConnectionSnapshot connectionSnapshot(const VpnController* vpn) {
    ConnectionSnapshot s;
    // Without a controller the struct's defaults stand: a disconnected tunnel, no region and no
    // load.
    if (!vpn) return s;
    s.tunnelState = tunnelStateName(vpn->state());
    if (const auto& server = vpn->selected()) {
        s.regionCode = server->regionCode;
        s.loadPercent = server->loadPercent();
    }
    return s;
}

std::optional<QString> validateFeedbackMessage(const QString& message) {
    // Lengths count UTF-16 units after trimming, so whitespace alone is empty and "  short msg  "
    // (9 units) still fails the minimum of 10.
    const qsizetype n = message.trimmed().size();
    if (n == 0) return QStringLiteral("Please describe your feedback first.");
    if (n < 10) return QStringLiteral("Add a bit more detail (at least 10 characters).");
    if (n > 2000) return QStringLiteral("Message limited to 2000 characters.");
    return std::nullopt;
}

QJsonObject feedbackDiagnostics(const ConnectionSnapshot& c) {
    QJsonObject d;
    // The system the app runs on, as the support team reads it.
    d.insert(QStringLiteral("platform"), QStringLiteral("linux"));
    d.insert(QStringLiteral("os_version"), QSysInfo::prettyProductName() + QStringLiteral(" (kernel ") +
                                               QSysInfo::kernelVersion() + QLatin1Char(')'));
    d.insert(QStringLiteral("tunnel_state"), c.tunnelState);
    // Absent values become JSON null rather than being left out, so both server keys are always
    // present.
    d.insert(QStringLiteral("selected_server_region"),
             c.regionCode ? QJsonValue(*c.regionCode) : QJsonValue());
    d.insert(QStringLiteral("selected_server_load_percent"),
             c.loadPercent ? QJsonValue(*c.loadPercent) : QJsonValue());
    return d;
}

QString feedbackAppVersion() {
    return env::appVersion() + QLatin1Char('+') + env::appBuildNumber();
}

BackendCall* submitFeedback(const QString& category, const QJsonObject& diagnostics, const QString& message,
                            const QString& subject, BackendClient* client) {
    // The sign-in check runs first, so a signed-out user gets that error even when the form is
    // also invalid.
    if (!client->signedIn() || client->userId().isEmpty()) {
        return _refused(client, BackendClient::signedOutError());
    }
    if (!_categories.contains(category)) {
        return _refused(client,
                        AppError::argument(QStringLiteral("category"), QStringLiteral("Invalid category.")));
    }
    const QString trimmedSubject = subject.trimmed();
    // The 80-unit limit applies after trimming, and a subject that trims to nothing is stored as
    // null.
    if (trimmedSubject.size() > 80) {
        return _refused(client,
                        AppError::argument(QStringLiteral("subject"), QStringLiteral("Subject too long.")));
    }
    if (const auto problem = validateFeedbackMessage(message)) {
        return _refused(client, AppError::argument(QString(), *problem));
    }
    // Message and subject are stored trimmed, attachments is always an empty array, and each
    // ticket starts as open.
    const QJsonObject row{
        {QStringLiteral("user_id"), client->userId()},
        {QStringLiteral("type"), QStringLiteral("feedback")},
        {QStringLiteral("category"), category},
        {QStringLiteral("subject"), trimmedSubject.isEmpty() ? QJsonValue() : QJsonValue(trimmedSubject)},
        {QStringLiteral("message"), message.trimmed()},
        {QStringLiteral("attachments"), QJsonArray()},
        {QStringLiteral("app_version"), feedbackAppVersion()},
        {QStringLiteral("diagnostics"), diagnostics},
        {QStringLiteral("status"), QStringLiteral("open")},
    };
    return client->insert(QStringLiteral("support_tickets"), row);
}

FeedbackModel::FeedbackModel(QObject* parent)
    : FeedbackModel(
          appobjects::backend(), [] { return connectionSnapshot(appobjects::vpnController()); }, parent) {}

FeedbackModel::FeedbackModel(BackendClient* client, std::function<ConnectionSnapshot()> connection,
                             QObject* parent)
    : QObject(parent), client_(client), connection_(std::move(connection)) {}

void FeedbackModel::setCategory(const QString& v) {
    // Every setter ignores writes during a send, so the sent fields cannot change underneath it,
    // and skips equal values to avoid needless changed signals.
    if (submitting_ || v == category_) return;
    category_ = v;
    emit changed();
}

void FeedbackModel::setSubject(const QString& v) {
    if (submitting_ || v == subject_) return;
    subject_ = v;
    emit changed();
}

void FeedbackModel::setMessage(const QString& v) {
    if (submitting_ || v == message_) return;
    message_ = v;
    emit changed();
}

void FeedbackModel::setAttachDiagnostics(bool v) {
    if (submitting_ || v == attachDiagnostics_) return;
    attachDiagnostics_ = v;
    emit changed();
}

void FeedbackModel::submit() {
    if (submitting_) return;
    // Checking here shows the problem without entering the busy state; submitFeedback checks again
    // before any request.
    if (const auto problem = validateFeedbackMessage(message_)) {
        SnackBarHost::instance()->show(*problem, true);
        return;
    }
    submitting_ = true;
    emit changed();
    // The connection provider is called here, once per send, and only when diagnostics are
    // attached.
    const QJsonObject diagnostics = attachDiagnostics_ ? feedbackDiagnostics(connection_()) : QJsonObject();
    // Shared by both failure paths: shows the red message and unfreezes the form so the user can
    // try again.
    const auto failed = [this] {
        SnackBarHost::instance()->show(QStringLiteral("Unable to send feedback. Please try again later."),
                                       true);
        submitting_ = false;
        emit changed();
    };
    // client_ is a QPointer, so a destroyed client reads as null and fails like a rejected send.
    if (!client_) return failed();
    submitFeedback(category_, diagnostics, message_, subject_, client_)
        ->then(this, [this, failed](const BackendResult& r) {
            // Refusals from submitFeedback's own checks also arrive here with ok false.
            if (!r.ok) return failed();
            SnackBarHost::instance()->show(QStringLiteral("Thank you! Your feedback has been received."));
            submitting_ = false;
            emit changed();
            // sent is emitted before the pop is queued, so its listeners run while the model still
            // exists.
            emit sent();
            // Closing the page destroys this model: leave the router to the next turn.
            if (Router* router = appobjects::router()) {
                QMetaObject::invokeMethod(router, &Router::pop, Qt::QueuedConnection);
            }
        });
}

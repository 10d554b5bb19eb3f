#pragma once

#include <QtQml/qqmlregistration.h>

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

class BackendCall;
class BackendClient;
class VpnController;

// What the diagnostics tell of the connection at the moment of sending.
struct ConnectionSnapshot {
    QString tunnelState = QStringLiteral("disconnected");
    std::optional<QString> regionCode;  // none: no server chosen
    std::optional<int> loadPercent;
};

// The snapshot of the controller's current state and chosen server; without a controller, a
// disconnected tunnel and no server.
ConnectionSnapshot connectionSnapshot(const VpnController* vpn);

// None when the message is acceptable, else the user text of the problem.
std::optional<QString> validateFeedbackMessage(const QString& message);

// The diagnostics object: platform, os_version, tunnel_state, selected_server_region,
// selected_server_load_percent (the last two null without a chosen server).
QJsonObject feedbackDiagnostics(const ConnectionSnapshot& connection);

// "<version>+<build number>".
QString feedbackAppVersion();

// Inserts one ticket into "support_tickets"; the call fails (before any request) without a
// signed-in user or with a category, subject or message that is not acceptable.
BackendCall* submitFeedback(const QString& category, const QJsonObject& diagnostics, const QString& message,
                            const QString& subject, BackendClient* client);

// The feedback page's state.
class FeedbackModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY changed)
    Q_PROPERTY(QString subject READ subject WRITE setSubject NOTIFY changed)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY changed)
    Q_PROPERTY(bool attachDiagnostics READ attachDiagnostics WRITE setAttachDiagnostics NOTIFY changed)
    Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
public:
    // Over the app's backend client; the diagnostics read the app's VPN controller at each send.
    explicit FeedbackModel(QObject* parent = nullptr);
    // `connection` is asked once per send, for the diagnostics.
    FeedbackModel(BackendClient* client, std::function<ConnectionSnapshot()> connection,
                  QObject* parent = nullptr);

    QString category() const { return category_; }
    QString subject() const { return subject_; }
    QString message() const { return message_; }
    bool attachDiagnostics() const { return attachDiagnostics_; }
    bool submitting() const { return submitting_; }
    void setCategory(const QString& v);
    void setSubject(const QString& v);
    void setMessage(const QString& v);
    void setAttachDiagnostics(bool v);

    // _submit: validates, sends, thanks and closes the page, or shows why not.
    Q_INVOKABLE void submit();

signals:
    void changed();
    // The ticket was received: the page closes.
    void sent();

private:
    QPointer<BackendClient> client_;
    std::function<ConnectionSnapshot()> connection_;
    QString category_ = QStringLiteral("bug");
    QString subject_;
    QString message_;
    bool attachDiagnostics_ = true;
    bool submitting_ = false;
};

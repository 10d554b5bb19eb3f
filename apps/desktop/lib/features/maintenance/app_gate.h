#pragma once

#include <QtQml/qqmlregistration.h>

#include <QJsonValue>
#include <QObject>

class BackendClient;
class QJSEngine;
class QQmlEngine;

// True only for an answer {"config": {"maintenance_mode": true, ...}, ...}; anything else is false.
bool maintenanceFromAppConfig(const QJsonValue& answer);

// Whether the operators have put the app into maintenance: read once per run from the backend's
// app configuration at the first use, never refreshed. Loading or failed counts as off.
class AppGate : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool maintenance READ maintenance NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
public:
    explicit AppGate(BackendClient* backend, QObject* parent = nullptr);

    bool maintenance() const { return maintenance_; }
    bool loaded() const { return loaded_; }
    // Asks the backend once; later calls do nothing.
    void load();

    // The engine's one instance, made (and asked) at its first read.
    static AppGate* create(QQmlEngine* qml, QJSEngine* js);

signals:
    void changed();

private:
    BackendClient* backend_;
    bool started_ = false;
    bool loaded_ = false;
    bool maintenance_ = false;
};

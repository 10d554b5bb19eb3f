#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QString>

class BackendClient;
class VpnController;

// The notice of the screens shown while nobody is signed in: signing out and deleting the
// account leave the tunnel as it is, so while the service holds this user's tunnel these screens
// say so (with the kill switch, that nothing else gets out) and offer to end it. Disconnect needs
// no account: the bridge and the service know this machine user, not the backend's.
class HeldTunnel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
public:
    explicit HeldTunnel(QObject* parent = nullptr);
    HeldTunnel(VpnController* vpn, BackendClient* backend, QObject* parent = nullptr);

    bool shown() const;
    QString headline() const;
    QString detail() const;
    QString errorText() const;
    QString buttonText() const;
    bool buttonEnabled() const;

    Q_INVOKABLE void disconnect();

signals:
    void changed();

private:
    bool signedOut() const;
    bool disconnecting() const;
    // Asks the service about a tunnel the controller does not know yet (an app started signed out).
    void look();

    QPointer<VpnController> vpn_;
    QPointer<BackendClient> backend_;
};

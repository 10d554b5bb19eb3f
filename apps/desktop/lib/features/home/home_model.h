#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "core/task.h"
#include "core/tunnel_state.h"
#include "features/maintenance/app_gate.h"
#include "features/update/update_check.h"

class BackendClient;
class DeviceInitNotifier;
class Router;
class VpnController;
struct VpnServer;

// What the home screen shows for a connection state.
QString tunnelStateLabel(TunnelState state);
QColor tunnelStateColor(TunnelState state);

// The home screen's model: the connection, the device registration and the traffic, and the
// start-up sequence of the signed-in app (initialise, register the device, auto-connect) that runs
// once the screen is first shown, and again after each new sign-in.
class HomeModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The engine's AppGate, handed over by the screen (reading it there makes and asks it).
    Q_PROPERTY(AppGate* gate READ gate WRITE setGate NOTIFY changed)
    // The engine's UpdateCheck, handed over by the screen like the gate.
    Q_PROPERTY(UpdateCheck* updateCheck READ updateCheck WRITE setUpdateCheck NOTIFY changed)
    Q_PROPERTY(bool maintenance READ maintenance NOTIFY changed)
    Q_PROPERTY(QString stateLabel READ stateLabel NOTIFY changed)
    Q_PROPERTY(QColor stateColor READ stateColor NOTIFY changed)
    Q_PROPERTY(QString serverLine READ serverLine NOTIFY changed)
    // A server picked while a tunnel is held: what the next connect uses (empty when the same).
    Q_PROPERTY(QString nextConnectLine READ nextConnectLine NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString deviceLine READ deviceLine NOTIFY changed)
    Q_PROPERTY(bool deviceLineIsError READ deviceLineIsError NOTIFY changed)
    Q_PROPERTY(bool smartServer READ smartServer NOTIFY changed)
    Q_PROPERTY(QString serverButtonText READ serverButtonText NOTIFY changed)
    Q_PROPERTY(QString mainButtonText READ mainButtonText NOTIFY changed)
    Q_PROPERTY(bool mainButtonStops READ mainButtonStops NOTIFY changed)
    Q_PROPERTY(bool mainButtonEnabled READ mainButtonEnabled NOTIFY changed)
    // Why the main button cannot be pressed, when no other line of the screen says it.
    Q_PROPERTY(QString mainButtonReason READ mainButtonReason NOTIFY changed)
    Q_PROPERTY(QString download READ download NOTIFY changed)
    Q_PROPERTY(QString upload READ upload NOTIFY changed)
public:
    explicit HomeModel(QObject* parent = nullptr);
    HomeModel(VpnController* vpn, DeviceInitNotifier* device, AppGate* gate, BackendClient* backend,
              Router* router, QObject* parent = nullptr);

    AppGate* gate() const { return gate_; }
    void setGate(AppGate* gate);
    UpdateCheck* updateCheck() const { return updateCheck_; }
    void setUpdateCheck(UpdateCheck* check);
    bool maintenance() const;
    QString stateLabel() const;
    QColor stateColor() const;
    QString serverLine() const;
    QString nextConnectLine() const;
    QString errorText() const;
    QString deviceLine() const;
    bool deviceLineIsError() const;
    bool smartServer() const;
    QString serverButtonText() const;
    QString mainButtonText() const;
    bool mainButtonStops() const;
    bool mainButtonEnabled() const;
    QString mainButtonReason() const;
    QString download() const;
    QString upload() const;

    // The screen is on screen: runs the start-up sequence unless it ran for this sign-in.
    Q_INVOKABLE void shown();
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void openServers();
    // The update dialog this screen opened has closed.
    Q_INVOKABLE void updateDialogClosed();

    bool sequenceRunning() const { return running_; }
    // A step of the start-up that failed is tried again (see recover()); for tests.
    bool recovering() const { return recheck_.isActive(); }
    bool updateCheckStarted() const { return updateCheckStarted_; }
    bool updateDialogOpen() const { return updateDialogOpen_; }

signals:
    void changed();
    // The start-up sequence reached its end (tests wait for it).
    void sequenceFinished();
    // The screen shows the update dialog for the update check's offer.
    void updateOffered(UpdateCheck* check);

private:
    TunnelState state() const;
    QString selectedName() const;
    // The held tunnel's server, when the controller knows it.
    const VpnServer* tunnelServer() const;
    QString readyDeviceId() const;
    bool stops() const;
    void keyRead(const Result<QString>& key);
    void registerDevice();
    void afterRegistration();
    VoidTask maybeAutoConnect();
    void checkForUpdate();
    void offerUpdate();
    // What a failed start-up left undone: the service (core start, public key), the device
    // registration, the server list. recover() retries it; scheduleRecovery() arms the next try.
    bool incomplete() const;
    void scheduleRecovery();
    void recover();
    void recoverDevice();

    QPointer<VpnController> vpn_;
    QPointer<DeviceInitNotifier> device_;
    QPointer<AppGate> gate_;
    QPointer<UpdateCheck> updateCheck_;
    Router* router_;
    bool started_ = false;
    bool running_ = false;
    bool updateCheckStarted_ = false;
    bool updateDialogOpen_ = false;
    bool initialized_ = false;
    QString publicKey_;
    // The user text of the last failed read of the public key (the service did not answer).
    QString keyFailure_;
    QTimer recheck_;
    int backoffStep_ = 0;
};

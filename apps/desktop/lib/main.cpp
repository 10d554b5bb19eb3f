#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>
#include <memory>

#include "core/app_probe.h"
#include "core/preferences.h"
#include "core/program_starter.h"
#include "core/qml_instance.h"
#include "core/router.h"
#include "core/single_instance.h"
#include "core/tray_aware_app.h"
#include "launcher.h"
#include "shared/backend/backend_client.h"
#include "shared/device_provider.h"
#include "shared/services/device_service.h"
#include "src/peer_provisioner.h"
#include "src/ping_service.h"
#include "src/vesk_core.h"
#include "src/vpn_controller.h"

Q_IMPORT_QML_PLUGIN(LarkspirePlugin)

namespace {

// The bridge answers "shutdown" or is killed after its time limit; either way its process ends.
// The app waits for that, so no bridge outlives it (bounded in case the end is never reported).
void _waitForBridgeEnd(VeskCore& core) {
    QEventLoop loop;
    const auto allEnded = [&core] {
        for (QProcess* p : core.findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
            if (p->state() != QProcess::NotRunning) return false;
        }
        return true;
    };
    if (allEnded()) return;
    for (QProcess* p : core.findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        QObject::connect(p, &QProcess::finished, &loop, [&loop, allEnded] {
            if (allEnded()) loop.quit();
        });
        QObject::connect(p, &QObject::destroyed, &loop, [&loop, allEnded] {
            if (allEnded()) loop.quit();
        });
    }
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    // First, while this is one thread in the cgroup it was started in: the programs the app
    // starts come from here, so they never share the app's firewall permit.
    const std::unique_ptr<launcher::Launcher> programLauncher = launcher::Launcher::start();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Larkspire"));
    QApplication::setOrganizationName(QStringLiteral("Larkspire"));
    // The window hides on close while there is a tray; "Quit" (or a close without one) ends the app.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance single;
    if (single.handedOver()) return 0;
    ProgramStarter programs(programLauncher.get());

    // The screens' models read the preference store from here.
    Preferences prefs;
    QmlInstance<Preferences>::set(&prefs);

    BackendClient backend(BackendClient::defaultConfig());
    Router router([&backend] { return backend.signedIn(); });
    QObject::connect(&backend, &BackendClient::authStateChanged, &router, &Router::refresh);
    backend.restoreSession();

    // The VPN road: the bridge starts when the home screen first initialises the controller.
    VeskCore core;
    SupabasePeerProvisioner provisioner(&backend);
    VpnController controller(&provisioner, &core, &prefs, PingService::instance());
    DeviceService devices(&backend);
    DeviceInitNotifier device(&devices, &prefs, &backend);
    QmlInstance<VpnController>::set(&controller);
    QmlInstance<DeviceInitNotifier>::set(&device);

    // Declared last, so the window and its screens go before the objects they show.
    TrayAwareApp shell(&backend, &router);
    shell.setConnectHandler([&controller, &device] {
        if (device.kind() == DeviceInitNotifier::Kind::ready) controller.connect(device.deviceId());
    });
    shell.setDisconnectHandler([&controller, &shell](std::function<void()> done) {
        controller.disconnect().then(&shell, [done = std::move(done)](const Result<void>&) { done(); });
    });
    QObject::connect(&controller, &VpnController::changed, &shell,
                     [&controller, &shell] { shell.setTunnelState(controller.state()); });

    std::unique_ptr<AppProbe> probe;
    if (AppProbe::wanted()) probe = std::make_unique<AppProbe>(&shell, &router, &controller);
    QObject::connect(&single, &SingleInstance::showRequested, &shell, &TrayAwareApp::showAndFocus);
    if (!shell.start()) return 1;
    if (probe) probe->start();

    const int code = QApplication::exec();
    // The controller's end asks the bridge to shut down.
    controller.dispose();
    _waitForBridgeEnd(core);
    return code;
}

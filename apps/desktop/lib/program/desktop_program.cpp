#include "program/desktop_program.h"

#include <QApplication>

#include "core/env.h"
#include "core/preferences.h"
#include "core/program_starter.h"
#include "core/qml_instance.h"
#include "core/router.h"
#include "core/single_instance.h"
#include "core/tray_aware_app.h"
#include "launcher/launcher.h"
#include "program/command_line.h"
#include "shared/backend/backend_client.h"
#include "shared/device_provider.h"
#include "shared/services/device_service.h"
#include "src/peer_provisioner.h"
#include "src/ping_service.h"
#include "src/vesk_core.h"
#include "src/vpn_controller.h"

namespace {

// Bounds the wait for the bridge's end in case it is never reported.
constexpr int kBridgeEndWaitMs = 5000;

}  // namespace

int runDesktopProgram(int argc, char** argv, const DesktopExtension& extension) {
    if (const std::optional<int> answered = answerInformationOption(argc, argv)) return *answered;
    // First, while this is one thread in the cgroup it was started in: the programs the app
    // starts come from here, so they never share the app's firewall permit.
    const std::unique_ptr<launcher::Launcher> programLauncher = launcher::Launcher::start();
    // Its sockets may pass the firewall: the user's other programs must not borrow them.
    (void)launcher::refuse_tracing();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Larkspire"));
    QApplication::setOrganizationName(QStringLiteral("Larkspire"));
    // The window belongs to the installed desktop entry (Wayland's app id, X11's window hints).
    QGuiApplication::setDesktopFileName(env::desktopFileId());
    // The window hides on close while there is a tray; "Quit" (or a close without one) ends the app.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance single;
    if (single.handedOver()) return 0;
    ProgramStarter programs(programLauncher.get());

    Preferences prefs;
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

    // The objects QML and the screens' models reach, all set here before the QML engine loads.
    QmlInstance<Preferences>::set(&prefs);
    QmlInstance<BackendClient>::set(&backend);
    QmlInstance<Router>::set(&router);
    QmlInstance<VpnController>::set(&controller);
    QmlInstance<DeviceInitNotifier>::set(&device);

    // Declared last, so the window and its screens go before the objects they show.
    TrayAwareApp shell;
    shell.setConnectHandler([&controller, &device] {
        if (device.kind() == DeviceInitNotifier::Kind::ready) controller.connect(device.deviceId());
    });
    shell.setDisconnectHandler([&controller, &shell](std::function<void()> done) {
        controller.disconnect().then(&shell, [done = std::move(done)](const Result<void>&) { done(); });
    });
    QObject::connect(&controller, &VpnController::changed, &shell,
                     [&controller, &shell] { shell.setTunnelState(controller.state()); });

    QObject::connect(&single, &SingleInstance::showRequested, &shell, &TrayAwareApp::showAndFocus);
    if (!shell.start()) return 1;
    const std::unique_ptr<QObject> extra =
        extension ? extension(DesktopParts{&shell, &router, &controller}) : nullptr;

    const int code = QApplication::exec();
    // The controller's end asks the bridge to shut down.
    controller.dispose();
    core.waitForEnd(kBridgeEndWaitMs);
    return code;
}

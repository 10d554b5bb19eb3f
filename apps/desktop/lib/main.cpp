#include <QApplication>
#include <QtQml/QQmlExtensionPlugin>

#include "core/preferences.h"
#include "core/qml_instance.h"
#include "core/router.h"
#include "core/tray_aware_app.h"
#include "shared/backend/backend_client.h"

Q_IMPORT_QML_PLUGIN(LarkspirePlugin)

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Larkspire"));
    QApplication::setOrganizationName(QStringLiteral("Larkspire"));
    // The window hides on close; only "Quit" in the tray ends the app.
    QApplication::setQuitOnLastWindowClosed(false);

    BackendClient backend(BackendClient::defaultConfig());
    Router router([&backend] { return backend.signedIn(); });
    QObject::connect(&backend, &BackendClient::authStateChanged, &router, &Router::refresh);
    backend.restoreSession();

    // The screens' models read the preference store from here.
    Preferences prefs;
    QmlInstance<Preferences>::set(&prefs);

    TrayAwareApp shell(&backend, &router);
    if (!shell.start()) return 1;
    return QApplication::exec();
}

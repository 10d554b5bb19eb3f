#include <QtQml/QQmlExtensionPlugin>

#include "probe/app_probe.h"
#include "program/desktop_program.h"

Q_IMPORT_QML_PLUGIN(LarkspirePlugin)

// The app's test build: the shipped program with its test driver on standard input.
int main(int argc, char** argv) {
    return runDesktopProgram(argc, argv, [](const DesktopParts& parts) -> std::unique_ptr<QObject> {
        auto probe = std::make_unique<AppProbe>(parts.shell, parts.router, parts.controller);
        probe->start();
        return probe;
    });
}

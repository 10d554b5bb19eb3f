/*
 * Imports the static QML plugin, then runs the desktop program.
 */
#include <QtQml/QQmlExtensionPlugin>

#include "program/desktop_program.h"

Q_IMPORT_QML_PLUGIN(LarkspirePlugin)

int main(int argc, char** argv) {
    return runDesktopProgram(argc, argv);
}

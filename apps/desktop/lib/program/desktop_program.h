#pragma once

#include <QObject>
#include <functional>
#include <memory>

class Router;
class TrayAwareApp;
class VpnController;

// The running program's objects that a test build's driver reaches.
struct DesktopParts {
    TrayAwareApp* shell;
    Router* router;
    VpnController* controller;
};

// What a test build adds once the window shows: an object the program keeps until its event loop
// ended (null for nothing).
using DesktopExtension = std::function<std::unique_ptr<QObject>(const DesktopParts&)>;

// The whole app: builds its objects, hands them to QML, shows the window and runs the event loop;
// at the end the bridge is asked to shut down and waited for. The exit code of main().
int runDesktopProgram(int argc, char** argv, const DesktopExtension& extension = {});

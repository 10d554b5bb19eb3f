#pragma once

#include "core/qml_instance.h"

class BackendClient;
class Preferences;
class Router;
class VpnController;
class DeviceInitNotifier;

// The app's one backend client, router, preference store, VPN controller and device registration, as the app
// (or a test) set them before the QML screens load. A screen's model created from QML takes them from here.
namespace appobjects {

BackendClient* backend();
Router* router();
Preferences* preferences();
VpnController* vpnController();
DeviceInitNotifier* deviceInit();

}  // namespace appobjects

#pragma once

#include "core/qml_instance.h"

class BackendClient;
class Preferences;
class Router;

// The app's one backend client, router and preference store, as the app (or a test) set them
// before the QML screens load. A screen's model created from QML takes them from here.
namespace appobjects {

BackendClient* backend();
Router* router();
Preferences* preferences();

}  // namespace appobjects

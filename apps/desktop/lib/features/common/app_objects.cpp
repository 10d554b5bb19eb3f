/*
 * Gives C++ code one named accessor for each app-wide object. Each accessor returns the instance
 * that QmlInstance holds for its type, which for the router is the same object Router::create
 * hands to QML.
 */
#include "features/common/app_objects.h"

#include "core/preferences.h"
#include "core/router.h"
#include "shared/backend/backend_client.h"
#include "shared/device_provider.h"
#include "src/vpn_controller.h"

namespace appobjects {

BackendClient* backend() {
    return QmlInstance<BackendClient>::get();
}
Router* router() {
    return QmlInstance<Router>::get();
}
Preferences* preferences() {
    return QmlInstance<Preferences>::get();
}
VpnController* vpnController() {
    return QmlInstance<VpnController>::get();
}
DeviceInitNotifier* deviceInit() {
    return QmlInstance<DeviceInitNotifier>::get();
}

}  // namespace appobjects

/*
 * Builds the VPN controller over a core, a peer provisioner and a fast ping service (polling every
 * 200 ms), plus device registration over the backend. It sets the controller and the notifier as
 * QmlInstance objects. On teardown it clears both instances before disposing of the controller;
 * the members are then destroyed in reverse order, so the controller goes before the objects it
 * was given.
 */
#include "support/screens/vpn_rig.h"

#include "core/qml_instance.h"

namespace screentest {

VpnRig::VpnRig(BackendClient* backend, Preferences* prefs) {
    core_ = std::make_unique<VeskCore>();
    provisioner_ = std::make_unique<SupabasePeerProvisioner>(backend);
    // Ping targets of the dev backend do not answer: short time-outs keep the smart pick quick.
    pings_ = std::make_unique<PingService>(PingOptions{{1}, 300, 5});
    VpnControllerOptions o;
    o.pollIntervalMs = 200;
    controller_ = std::make_unique<VpnController>(provisioner_.get(), core_.get(), prefs, pings_.get(), o);
    devices_ = std::make_unique<DeviceService>(backend);
    device_ = std::make_unique<DeviceInitNotifier>(devices_.get(), prefs, backend);
    QmlInstance<VpnController>::set(controller_.get());
    QmlInstance<DeviceInitNotifier>::set(device_.get());
}

VpnRig::~VpnRig() {
    QmlInstance<VpnController>::set(nullptr);
    QmlInstance<DeviceInitNotifier>::set(nullptr);
    controller_->dispose();
}

}  // namespace screentest

#pragma once

#include <memory>

#include "core/preferences.h"
#include "shared/backend/backend_client.h"
#include "shared/device_provider.h"
#include "shared/services/device_service.h"
#include "src/peer_provisioner.h"
#include "src/ping_service.h"
#include "src/vesk_core.h"
#include "src/vpn_controller.h"

namespace screentest {

// The VPN controller and the device registration over `backend` and the bridge found first (a
// test's fake bridge), set as the app's own for the screens. Build it before the window starts.
class VpnRig {
public:
    VpnRig(BackendClient* backend, Preferences* prefs);
    ~VpnRig();

    VpnController& controller() { return *controller_; }
    DeviceInitNotifier& device() { return *device_; }

private:
    std::unique_ptr<VeskCore> core_;
    std::unique_ptr<SupabasePeerProvisioner> provisioner_;
    std::unique_ptr<PingService> pings_;
    std::unique_ptr<VpnController> controller_;
    std::unique_ptr<DeviceService> devices_;
    std::unique_ptr<DeviceInitNotifier> device_;
};

}  // namespace screentest

#pragma once
// While a stored tunnel has the owner's app in its permit's group, a thread of the service's own
// waits for the app to leave the group (it ended, or the group emptied) and then ends the permit,
// so that what the app left running there passes no more.
#include <atomic>
#include <memory>
#include <thread>

#include "platform/appgroup.h"
#include "service/network_steps.h"
#include "service/tunnel_session.h"

namespace service {

class AppWatch {
public:
    AppWatch(ServiceState& state, NetworkSteps& steps);
    // Stops the thread and joins it; the state's lock must not be held.
    ~AppWatch();
    AppWatch(const AppWatch&) = delete;
    AppWatch& operator=(const AppWatch&) = delete;

    // A tunnel was stored or dropped: the watch looks again. Safe under the state's lock.
    void tunnel_changed();

private:
    void run();
    void wake();

    ServiceState& state_;
    NetworkSteps& steps_;
    std::unique_ptr<platform::appgroup::LeaveWait> wait_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace service

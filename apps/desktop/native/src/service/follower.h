#pragma once
// While a tunnel is stored, a thread of the service's own watches the network's changes and puts
// the tunnel back on the way out after each; with no tunnel it watches nothing.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/network_steps.h"
#include "service/tunnel_session.h"

namespace service {

class NetworkFollower {
public:
    NetworkFollower(ServiceState& state, NetworkSteps& steps);
    // Stops the thread and joins it; the state's lock must not be held.
    ~NetworkFollower();
    NetworkFollower(const NetworkFollower&) = delete;
    NetworkFollower& operator=(const NetworkFollower&) = delete;

    // A tunnel was stored or dropped: the watch starts or ends. Safe under the state's lock.
    void tunnel_changed();

private:
    void run();
    // Follows the stored tunnel once: false when there is none; else whether its filters are in
    // force (when they are not, they are tried again after a pause, with or without a change).
    struct Followed {
        bool up = false;
        bool protected_now = true;
    };
    Followed follow_stored_tunnel();

    ServiceState& state_;
    NetworkSteps& steps_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    int changes_ = 0;
    platform::route::ChangeWatch* watch_ = nullptr;  // the open watch, to end its wait
    std::thread thread_;
};

}  // namespace service

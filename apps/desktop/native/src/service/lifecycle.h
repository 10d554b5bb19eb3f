#pragma once
// From the manager's start to the Stopped report: paths, leftovers, the accepted bridge, the
// shared state, Running, the pipe thread, and on Stop or Shutdown the orderly end.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/appgroup.h"
#include "platform/identity.h"
#include "platform/pipe.h"
#include "platform/servicemgr.h"
#include "service/network_steps.h"
#include "service/service_paths.h"

namespace service {

// Empty messages from the control handler to service_main; closing it ends a wait too.
class StopChannel {
public:
    bool send();
    void wait();
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int pending_ = 0;
    bool closed_ = false;
};

uint32_t control_handler(uint32_t control, std::atomic<bool>& shutdown, StopChannel& stop);

struct ServiceEnvironment {
    platform::servicemgr::ServiceHost& host;
    NetworkSteps& steps;
    platform::identity::ProcessIdentity& os;
    platform::files::FileSystem& files;
    std::function<std::unique_ptr<platform::pipe::PipeServer>()> make_pipe_server;
    std::function<ipc::Result<ServicePaths>()> paths = discover_paths;
    std::string pipe_name = std::string(platform::pipe::vpn_pipe_name);
    // Where the verified bridge's app goes for the firewall's app permit; none: it stays.
    platform::appgroup::AppGroup* app_group = nullptr;
};

// Refuses an installation that anyone but root could change: the service's folder with the
// adapter library and the manifest it trusts, and the data folder. Files not there are left to the
// steps that use them.
ipc::Result<> check_installation(const ServicePaths& paths, platform::files::FileSystem& files);
// The data root and every folder above it may be changed by root alone (a folder with the sticky
// bit counts as root's); a data root that does not exist passes here.
ipc::Result<> check_data_root(const ServicePaths& paths, platform::files::FileSystem& files);

// Runs on the service-main thread; returns when the service has stopped, or with the reason it
// could not start (the service manager then sees the program fail).
ipc::Result<> service_main(ServiceEnvironment& env);

}  // namespace service

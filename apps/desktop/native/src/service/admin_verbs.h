#pragma once
// The program's entry: no argument runs the service under the manager; install, uninstall and
// cleanup are the administrators' verbs.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/servicemgr.h"
#include "errors/service_error.h"

namespace service {

// How uninstall waits for a stop; real time unless a test gives its own clock.
struct StopWait {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep;
};

struct Verbs {
    std::function<ipc::Result<>()> run_dispatcher;
    // Success may carry a notice for standard error.
    std::function<ipc::Result<std::string>()> install;
    std::function<ipc::Result<>()> uninstall;
    std::function<ipc::Result<>()> cleanup;
};

// Runs what the first argument names (one verb, nothing after it); failures are one
// "<3>code: message" line on `err` (a notice "<5>..."), and --help and --version answer on
// `out`. Returns the exit code: 0, 1, or 78 for a service start that cannot succeed as installed.
int run_entry(const std::vector<std::string>& args, const Verbs& verbs, std::ostream& out, std::ostream& err);

ipc::ServiceError service_framework_error(platform::PlatformError e);

// The build's one version number: what --version prints and `health` reports.
std::string_view program_version();

// The service "LarkspireVPN" as `install` creates it and the installation ships it.
platform::servicemgr::ServiceConfig service_config(const std::string& executable,
                                                   const std::string& program_data);

// The service "LarkspireVPN", created not started; `program_data` is what the unit hands it. A
// service already installed stays as it is, and the result is the notice that says so.
ipc::Result<std::string> install_service(platform::servicemgr::ServiceManager& manager,
                                         const std::string& executable, const std::string& program_data);
// Stops the service if it runs (giving up the wait after about 30 s) and deletes it; a service
// that is not installed is success.
ipc::Result<> uninstall_service(platform::servicemgr::ServiceManager& manager, const StopWait& wait);

}  // namespace service

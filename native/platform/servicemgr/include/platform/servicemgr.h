#pragma once
// The service manager, from both sides. Admin side (install, query, stop, delete) writes and
// removes a systemd unit in a unit folder given to the constructor, and asks systemd to act when
// it runs that folder. Service side: "started by the manager" means NOTIFY_SOCKET is set; the
// Running and Stopped reports are READY=1 and STOPPING=1; SIGTERM, SIGINT and SIGHUP reach the
// control handler as Stop, Shutdown and a parameter change.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/win_error.h"
#include "lk/unique_fd.h"

namespace platform::servicemgr {

enum class ServiceState { stopped, start_pending, stop_pending, running };

struct ServiceConfig {
    std::string name;  // the unit is <name>.service
    std::string display_name;
    std::string description;
    std::string executable;    // full path, started with no arguments
    std::string program_data;  // the ProgramData value the service runs with
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // OpenSCManager: the unit folder must exist.
    virtual PResult<void> connect() = 0;
    // CreateService with its configuration, installed enabled; service_exists (1073) when there
    // or in one of the package folders.
    virtual PResult<void> create_service(const ServiceConfig& config) = 0;
    // OpenService: service_does_not_exist (1060) when not installed.
    virtual PResult<void> open_service(std::string_view name) = 0;
    virtual PResult<ServiceState> query_status(std::string_view name) = 0;
    // ControlService(STOP): asks for the stop and returns at once.
    virtual PResult<void> stop(std::string_view name) = 0;
    virtual PResult<void> delete_service(std::string_view name) = 0;
};

inline constexpr std::string_view default_unit_folder = "/etc/systemd/system";
// Where the Debian package puts its unit; a unit there is the service installed.
inline constexpr std::string_view package_unit_folder = "/lib/systemd/system";

// With `use_systemd`, systemctl is asked to reload, report and stop; without it (a unit folder
// that systemd does not read, as in tests) an installed service counts as stopped. A unit in one
// of `package_folders` counts as installed for create_service; the others leave it to its package.
std::unique_ptr<ServiceManager> make_systemd_manager(std::string unit_folder, bool use_systemd,
                                                     std::vector<std::string> package_folders = {});
// systemd is running this machine and the folder is its own.
bool systemd_runs(std::string_view unit_folder);

// Whether systemd starts a program at this path: absolute, UTF-8, and no quote, backslash or
// control character in it (systemd refuses those in a program's name).
bool unit_can_start(std::string_view executable);
// The unit file text for a configuration whose executable unit_can_start.
std::string unit_text(const ServiceConfig& config);

namespace control {
inline constexpr uint32_t stop = 1;
inline constexpr uint32_t interrogate = 4;
inline constexpr uint32_t shutdown = 5;
inline constexpr uint32_t param_change = 6;
}  // namespace control

using ControlHandler = std::function<uint32_t(uint32_t control)>;

// Why the instance lock could not be taken.
struct LockRefusal {
    uint32_t code = 0;  // service_already_running when another process holds it
    int os_error = 0;   // the errno of the call that failed, when one did
    std::string path;   // the path at fault: the lock file or its folder
    std::string found;  // what is there instead of a lock file ("a FIFO", "mode 0644"), if that is why
};

class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    // StartServiceCtrlDispatcher: runs `service_main` on its own thread and delivers controls to
    // the handler on this one until `service_main` returns. Not started by a manager:
    // failed_service_controller_connect (1063), and `service_main` does not run.
    virtual PResult<void> run_dispatcher(std::function<void()> service_main) = 0;
    // RegisterServiceCtrlHandlerEx. A control that came before is delivered now.
    virtual PResult<void> register_control_handler(ControlHandler handler) = 0;
    virtual PResult<void> report_running() = 0;
    virtual PResult<void> report_stopped() = 0;
    // The manager never runs two instances of a service; here an exclusive lock on LOCK_PATH stands
    // for that, held until the process ends. Held by another process: service_already_running.
    virtual lk::Expected<void, LockRefusal> claim_instance(const std::string& lock_path) = 0;
};

ServiceHost& systemd_service_host();

// The lock behind claim_instance: LOCK_PATH locked exclusively, without waiting; the lock lasts as
// long as the descriptor. Its folder (made 0755 when missing) must be a folder of this user that
// nobody else may write; the lock (made 0600 when missing) a regular file of this user with mode
// 0600 and one name. Anything else there is refused, never followed, opened as a pipe or waited on.
lk::Expected<lk::UniqueFd, LockRefusal> lock_instance_file(const std::string& lock_path);

// The full path of the running program.
PResult<std::string> running_executable_path();

}  // namespace platform::servicemgr

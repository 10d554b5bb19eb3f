#include "service/admin_verbs.h"

#include <thread>

#include "service/service_paths.h"
#include "windows/ipc/error_texts.h"

namespace service {

namespace sm = platform::servicemgr;

namespace {

constexpr std::string_view help_text =
    "Usage: larkspire_vpn_service [install | uninstall | cleanup | --help | --version]\n"
    "The Larkspire VPN service. Without an argument it runs as the LarkspireVPN service, started by\n"
    "the service manager.\n"
    "  install     install and enable the LarkspireVPN service (it starts with the next boot)\n"
    "  uninstall   stop and remove the service, then undo leftover network changes\n"
    "  cleanup     undo the network changes a stopped or crashed service left\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "A failure is one line \"code: message\" on standard error, and the exit status is 1.\n";

}  // namespace

ipc::ServiceError service_framework_error(platform::PlatformError e) {
    return ipc::system_error("windows_service_failed", e.code);
}

int run_entry(const std::vector<std::string>& args, const Verbs& verbs, std::ostream& out,
              std::ostream& err) {
    ipc::Result<> r = ipc::Ok{};
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "--version")) {
        if (args[1] == "--help") {
            out << help_text;
        } else {
            out << "larkspire_vpn_service " << LK_PROGRAM_VERSION << "\n";
        }
        out.flush();
        return out ? 0 : 1;
    }
    if (args.size() < 2) {
        r = verbs.run_dispatcher();
    } else if (args[1] == "install") {
        r = verbs.install();
    } else if (args[1] == "uninstall") {
        r = verbs.uninstall();
        if (r) r = verbs.cleanup();
    } else if (args[1] == "cleanup") {
        r = verbs.cleanup();
    } else {
        r = ipc::fail(ipc::unknown_admin_command(args[1]));
    }
    if (r) return 0;
    err << r.error().code << ": " << r.error().message << "\n";
    err.flush();
    return 1;
}

ipc::Result<> install_service(sm::ServiceManager& manager, const std::string& executable,
                              const std::string& program_data) {
    if (auto c = manager.connect(); !c) return ipc::fail(service_framework_error(c.error()));
    const sm::ServiceConfig config{std::string(service_name), "Larkspire VPN Service",
                                   "Privileged networking service for Larkspire Desktop VPN", executable,
                                   program_data};
    if (auto c = manager.create_service(config); !c) return ipc::fail(service_framework_error(c.error()));
    return ipc::Ok{};
}

ipc::Result<> uninstall_service(sm::ServiceManager& manager, const StopWait& wait) {
    using namespace std::chrono_literals;
    if (auto c = manager.connect(); !c) return ipc::fail(service_framework_error(c.error()));
    // Not there (or not to be opened): nothing to remove, and the clean-up still runs.
    if (!manager.open_service(service_name)) return ipc::Ok{};
    auto status = manager.query_status(service_name);
    if (!status) return ipc::fail(service_framework_error(status.error()));
    if (*status != sm::ServiceState::stopped) {
        if (auto s = manager.stop(service_name); !s) return ipc::fail(service_framework_error(s.error()));
        const auto start = wait.now();
        for (;;) {
            if (std::chrono::duration_cast<std::chrono::seconds>(wait.now() - start) > 29s) break;
            auto st = manager.query_status(service_name);
            if (!st) return ipc::fail(service_framework_error(st.error()));
            if (*st == sm::ServiceState::stopped) break;
            if (wait.sleep) {
                wait.sleep(250ms);
            } else {
                std::this_thread::sleep_for(250ms);
            }
        }
    }
    if (auto d = manager.delete_service(service_name); !d)
        return ipc::fail(service_framework_error(d.error()));
    return ipc::Ok{};
}

}  // namespace service

/*
 * Runs the service program's command line: it prints help or the version, hands install, uninstall
 * and cleanup to the Verbs it is given, and without an argument runs the service dispatcher. A
 * failure becomes one journal-style error line on standard error, with exit status 1, or 78 when a
 * service run failed in a way no restart can mend. install_service and uninstall_service do their
 * work through the service manager passed in; uninstall stops the service and waits for it to stop
 * before deleting it.
 */
#include "service/admin_verbs.h"

#include <thread>

#include "service/event_log.h"
#include "service/service_paths.h"
#include "service/timings.h"
#include "errors/error_texts.h"

using errors::Code;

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
    "A failure is one line \"<3>code: message\" on standard error (the priority first, as the\n"
    "journal reads it), and the exit status is 1; a service start that no retry can mend (its\n"
    "installation, manifest.sha256 or data root) exits with 78.\n";

// Failures of a start that stay until an administrator mends the installation: systemd is told
// not to restart (EX_CONFIG).
bool never_starts(const errors::WireCode& code) {
    // Only these seven codes count; any other failure of a service run exits with 1, so systemd
    // may restart it.
    constexpr Code codes[] = {Code::service_path_failed,      Code::service_directory_missing,
                              Code::program_data_missing,     Code::installation_unsafe,
                              Code::install_manifest_missing, Code::core_hash_missing,
                              Code::core_hash_invalid};
    for (auto c : codes)
        if (code == c) return true;
    return false;
}

constexpr int exit_failure = 1;
constexpr int exit_config = 78;

}  // namespace

std::string_view program_version() {
    return LK_PROGRAM_VERSION;
}

ipc::ServiceError service_framework_error(platform::PlatformError e) {
    return errors::system(Code::windows_service_failed, e.code);
}

// args[0] is the program name. When --help or --version comes first, any words after it are
// ignored.
int run_entry(const std::vector<std::string>& args, const Verbs& verbs, std::ostream& out,
              std::ostream& err) {
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "--version")) {
        if (args[1] == "--help") {
            out << help_text;
        } else {
            out << "larkspire_vpn_service " << program_version() << "\n";
        }
        out.flush();
        // Exit status 1 when writing to OUT failed.
        return out ? 0 : exit_failure;
    }
    ipc::Result<> r = ipc::Ok{};
    const bool verb =
        args.size() >= 2 && (args[1] == "install" || args[1] == "uninstall" || args[1] == "cleanup");
    // An unknown first word is reported before a count check: "foo bar" gives
    // unknown_admin_command, while "install extra" gives too_many_arguments.
    if (args.size() >= 2 && !verb) {
        r = ipc::fail(errors::unknown_admin_command(args[1]));
    } else if (args.size() > 2) {
        // A word that was meant for the verb is not dropped in silence.
        r = ipc::fail(
            errors::text(Code::too_many_arguments, "Extra argument after " + args[1] + ": " + args[2]));
    } else if (args.size() < 2) {
        // Only this path, a run with no argument, can end in exit status 78.
        r = verbs.run_dispatcher();
    } else if (args[1] == "install") {
        auto installed = verbs.install();
        // An empty string means a new install; any other text is the service_exists notice,
        // printed as notice-priority journal text while the exit status stays 0.
        if (installed && !installed->empty()) {
            err << event_log::journal_line(event_log::Priority::notice, *installed);
            err.flush();
        }
        if (!installed) r = ipc::fail(std::move(installed).error());
    } else if (args[1] == "uninstall") {
        r = verbs.uninstall();
        // Cleanup runs only after a successful uninstall, and also when there was no service to
        // remove.
        if (r) r = verbs.cleanup();
    } else {
        r = verbs.cleanup();
    }
    if (r) return 0;
    err << event_log::journal_line(event_log::Priority::error,
                                   r.error().code.spelling() + ": " + r.error().message);
    err.flush();
    // For example, core_hash_missing gives 78 when there was no argument, but 1 when it came from
    // a verb.
    return args.size() < 2 && never_starts(r.error().code) ? exit_config : exit_failure;
}

sm::ServiceConfig service_config(const std::string& executable, const std::string& program_data) {
    return {std::string(service_name), "Larkspire VPN Service",
            "Privileged networking service for Larkspire Desktop VPN", executable, program_data};
}

// Returns the text of the service_exists notice when the service was already installed, or an
// empty string when this call created it.
ipc::Result<std::string> install_service(sm::ServiceManager& manager, const std::string& executable,
                                         const std::string& program_data) {
    // A unit that systemd would refuse to start is not written.
    if (!sm::unit_can_start(executable))
        return ipc::fail(errors::text(
            Code::service_path_failed,
            "The program's path holds a quote, a backslash or a control character, or is not UTF-8: "
            "systemd cannot start it"));
    // The path check comes first, so a bad path fails even when the service manager cannot be
    // reached.
    if (auto c = manager.connect(); !c) return ipc::fail(service_framework_error(c.error()));
    if (auto c = manager.create_service(service_config(executable, program_data)); !c) {
        // Installed before (by this verb or by the package): said, left as it is, not a failure.
        if (c.error().code == platform::win32::service_exists)
            return "service_exists: " + service_framework_error(c.error()).message;
        return ipc::fail(service_framework_error(c.error()));
    }
    return std::string();
}

ipc::Result<> uninstall_service(sm::ServiceManager& manager, const StopWait& wait) {
    if (auto c = manager.connect(); !c) return ipc::fail(service_framework_error(c.error()));
    // Not there (or not to be opened): nothing to remove, and the clean-up still runs.
    if (!manager.open_service(service_name)) return ipc::Ok{};
    // A service that is already stopped is deleted at once.
    auto status = manager.query_status(service_name);
    if (!status) return ipc::fail(service_framework_error(status.error()));
    if (*status != sm::ServiceState::stopped) {
        if (auto s = manager.stop(service_name); !s) return ipc::fail(service_framework_error(s.error()));
        const auto start = wait.now();
        for (;;) {
            // The elapsed time is cut down to whole seconds before it is compared. When the wait
            // runs out, the loop ends and the delete is tried anyway, whatever the state.
            if (std::chrono::duration_cast<std::chrono::seconds>(wait.now() - start) > service_stop_wait)
                break;
            auto st = manager.query_status(service_name);
            if (!st) return ipc::fail(service_framework_error(st.error()));
            if (*st == sm::ServiceState::stopped) break;
            // WAIT's sleep, when set, replaces the real sleep, so a test's clock decides how long
            // the wait lasts.
            if (wait.sleep) {
                wait.sleep(service_stop_pause);
            } else {
                std::this_thread::sleep_for(service_stop_pause);
            }
        }
    }
    if (auto d = manager.delete_service(service_name); !d)
        return ipc::fail(service_framework_error(d.error()));
    return ipc::Ok{};
}

}  // namespace service

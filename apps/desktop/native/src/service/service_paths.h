#pragma once
// Where the service finds its installation and keeps its data.
#include <optional>
#include <string>
#include <string_view>

#include "errors/service_error.h"

namespace service {

inline constexpr std::string_view service_name = "LarkspireVPN";
inline constexpr std::string_view bridge_file_name = "larkspire_desktop_core";
inline constexpr std::string_view app_file_name = "larkspire_desktop";
inline constexpr std::string_view tun_library_file_name = "liblktun.so";
inline constexpr std::string_view manifest_file_name = "manifest.sha256";
// The data root the installed unit gives the service; an admin verb run from a shell, where the
// variable is unset, uses the same.
inline constexpr std::string_view installed_program_data = "/var/lib";

struct ServicePaths {
    std::string service_dir;
    // ProgramData: the machine's data root, which the service expects to exist.
    std::string data_root;
    // ProgramData + Larkspire: the folder of the ones below.
    std::string data_dir;
    std::string tun_library;
    std::string users_dir;
    std::string journal;
    // The machine secret under the data protection; the system keeps its own on Windows.
    std::string machine_secret;
    // Locked by the running service for its whole run: a second one finds it taken. One per
    // machine, in the root-only folder of the service's socket.
    std::string instance_lock;
    // The DNS layer's per-interface records and the saved original resolver file. Kept with the
    // data, not under /run: after a crash and a reboot the recovery must still find the original.
    std::string dns_state;
};

// From the running program's path and the ProgramData environment variable (the installed data
// root when it is unset).
ipc::Result<ServicePaths> discover_paths();
// The same from given values (the program's path, ProgramData when set).
ipc::Result<ServicePaths> paths_from(std::string_view executable, std::optional<std::string> program_data);
// P with the paths under the data folder formed from DATA (the data folder, or a path that
// reaches the held folder).
ServicePaths data_under(ServicePaths p, const std::string& data);

}  // namespace service

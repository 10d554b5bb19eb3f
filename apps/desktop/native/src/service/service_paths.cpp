#include "service/service_paths.h"

#include <cstdlib>

#include "platform/pipe.h"
#include "platform/servicemgr.h"

using errors::Code;

namespace service {

ipc::Result<ServicePaths> paths_from(std::string_view executable, std::optional<std::string> program_data) {
    const auto slash = executable.find_last_of('/');
    if (slash == std::string_view::npos) return ipc::fail(errors::bare(Code::service_directory_missing));
    if (!program_data) return ipc::fail(errors::bare(Code::program_data_missing));
    ServicePaths p;
    p.service_dir = slash == 0 ? std::string("/") : std::string(executable.substr(0, slash));
    const std::string dir_prefix = p.service_dir == "/" ? std::string() : p.service_dir;
    p.tun_library = dir_prefix + "/" + std::string(tun_library_file_name);
    p.data_root = *program_data;
    p.data_dir = *program_data + "/Larkspire";
    // The machine's, whatever ProgramData says: the socket's folder, the firewall table, the routes
    // and the app group are too.
    p.instance_lock = std::string(platform::pipe::vpn_pipe_folder) + "/service.lock";
    const std::string data = p.data_dir;
    return data_under(std::move(p), data);
}

ServicePaths data_under(ServicePaths p, const std::string& data) {
    p.users_dir = data + "/users";
    p.journal = data + "/recovery.jsonl";
    p.machine_secret = data + "/machine-secret";
    p.dns_state = data + "/dns";
    return p;
}

ipc::Result<ServicePaths> discover_paths() {
    auto exe = platform::servicemgr::running_executable_path();
    if (!exe) return ipc::fail(errors::system(Code::service_path_failed, exe.error().code));
    const char* pd = std::getenv("ProgramData");
    return paths_from(*exe, std::string(pd ? std::string_view(pd) : installed_program_data));
}

}  // namespace service

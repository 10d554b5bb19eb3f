#include "service/service_program.h"

#include <iostream>

#include "platform/files.h"
#include "service/admin_verbs.h"
#include "service/lifecycle.h"

using errors::Code;

namespace service {

namespace sm = platform::servicemgr;

int program_main(const std::vector<std::string>& args, std::unique_ptr<NetworkSteps> steps) {
    const std::string unit_folder(sm::default_unit_folder);
    auto manager = sm::make_systemd_manager(unit_folder, sm::systemd_runs(unit_folder),
                                            {std::string(sm::package_unit_folder)});
    const auto app_group = platform::appgroup::make_linux_app_group();
    Verbs verbs;
    verbs.run_dispatcher = [&]() -> ipc::Result<> {
        ServiceEnvironment env{
            sm::systemd_service_host(), *steps, platform::identity::linux_process_identity(),
            platform::files::linux_file_system(), [] {
                return platform::pipe::make_linux_pipe_server(std::string(platform::pipe::vpn_pipe_name));
            }};
        env.app_group = app_group.get();
        ipc::Result<> ran = ipc::Ok{};
        auto r = env.host.run_dispatcher([&] { ran = service_main(env); });
        if (!r) return ipc::fail(service_framework_error(r.error()));
        return ran;
    };
    verbs.install = [&]() -> ipc::Result<std::string> {
        auto exe = sm::running_executable_path();
        if (!exe) return ipc::fail(errors::system(Code::service_path_failed, exe.error().code));
        return install_service(*manager, *exe, std::string(installed_program_data));
    };
    verbs.uninstall = [&]() { return uninstall_service(*manager, {}); };
    verbs.cleanup = [&]() -> ipc::Result<> {
        auto paths = discover_paths();
        if (!paths) return ipc::fail(std::move(paths).error());
        if (auto safe = check_installation(*paths, platform::files::linux_file_system()); !safe) return safe;
        (void)app_group->release_all();
        return steps->recover_from_journal(paths->journal, paths->tun_library);
    };
    return run_entry(args, verbs, std::cout, std::cerr);
}

}  // namespace service

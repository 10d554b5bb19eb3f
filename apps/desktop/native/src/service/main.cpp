// larkspire_vpn_service: no argument runs the service under the manager; install, uninstall and
// cleanup are the administrators' verbs.
#include "service/connect.h"
#include "service/service_paths.h"
#include "service/service_program.h"

int main(int argc, char** argv) {
    service::LinuxPlatformOptions options;
    // Without paths the program ends before any network step runs.
    if (auto paths = service::discover_paths()) options.dns.state_folder = paths->dns_state;
    return service::program_main(std::vector<std::string>(argv, argv + argc),
                                 service::linux_network_steps(std::move(options)));
}

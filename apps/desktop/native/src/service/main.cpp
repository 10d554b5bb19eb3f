// larkspire_vpn_service: no argument runs the service under the manager; install, uninstall and
// cleanup are the administrators' verbs.
#include "connect.h"
#include "service_program.h"

int main(int argc, char** argv) {
    return service::program_main(std::vector<std::string>(argv, argv + argc),
                                 service::linux_network_steps({}));
}

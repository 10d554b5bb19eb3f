// One service process's DNS work for dns_state_test, with the state folder the service derives:
//   dns_state_helper set PROGRAM_DATA RESOLV_CONF SERVERS   sets the servers, then dies (SIGKILL)
//   dns_state_helper clear PROGRAM_DATA RESOLV_CONF         clears them; exit 0 on success
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/dns.h"
#include "service/service_paths.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string verb = argv[1];
    auto paths = service::paths_from("/opt/larkspire/larkspire_vpn_service", std::string(argv[2]));
    if (!paths) return 3;
    auto dns = platform::dns::make_linux_dns_settings({paths->dns_state, argv[3]});
    // The loopback interface always exists (index 1).
    const auto lo = platform::guid_from_luid(platform::luid_from_ifindex(1, 24));
    if (verb == "set" && argc == 5) {
        if (auto r = dns->set_name_servers(lo, std::string(argv[4])); !r) {
            std::fprintf(stderr, "set failed: %u\n", r.error().code);
            return 1;
        }
        std::raise(SIGKILL);  // a crash: nothing of ours runs after this
    }
    if (verb == "clear") {
        if (auto r = dns->set_name_servers(lo, std::nullopt); !r) {
            std::fprintf(stderr, "clear failed: %u\n", r.error().code);
            return 1;
        }
        return 0;
    }
    return 2;
}

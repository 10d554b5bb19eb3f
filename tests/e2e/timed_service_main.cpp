// The real service program with the real network steps, built for the lab: the probes point at
// the lab's own site (LK_TEST_SITE_HOST, LK_TEST_SITE_URL), the DNS layer keeps its state in the
// test's ProgramData, and every connect step and probe is timed into ProgramData/connect-timing.log
// (wall-clock milliseconds, so that the caller can line them up with its own request). With
// LK_TEST_HANDSHAKE_FRESH_SEC set, a handshake counts as fresh for that many seconds, not 180.
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "service/connect.h"
#include "service/service_paths.h"
#include "service/service_program.h"

namespace {

std::string env_or(const char* name, std::string fallback = {}) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string data = env_or("ProgramData", "/nonexistent");
    service::LinuxPlatformOptions options;
    options.site_host = env_or("LK_TEST_SITE_HOST");
    options.site_url = env_or("LK_TEST_SITE_URL");
    if (auto paths = service::discover_paths()) options.dns.state_folder = paths->dns_state;
    auto owned = service::make_linux_platform(std::move(options));
    service::ConnectPlatform& p = owned->view();

    const std::string log_path = data + "/connect-timing.log";
    auto log = [log_path](const std::string& event) {
        std::ofstream(log_path, std::ios::app) << event << ' ' << wall_ms() << '\n';
    };
    p.after_step = [log](std::string_view step) { log("step " + std::string(step)); };
    // A lab cannot wait three minutes for a handshake to go stale: it shortens the limit.
    if (const auto limit = env_or("LK_TEST_HANDSHAKE_FRESH_SEC"); !limit.empty())
        p.fresh_limit_sec = std::stoull(limit);
    p.probes.dns = [log, probe = p.probes.dns](std::chrono::milliseconds limit) {
        log("dns_probe_start");
        auto r = probe(limit);
        log("dns_probe_end");
        return r;
    };
    p.probes.https = [log, probe = p.probes.https](const std::vector<platform::IpAddress>& addresses,
                                                   std::chrono::milliseconds limit) {
        auto r = probe(addresses, limit);
        log("https_probe_end");
        return r;
    };
    return service::program_main(std::vector<std::string>(argv, argv + argc), service::make_network_steps(p));
}

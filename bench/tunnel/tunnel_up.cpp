// Brings our tunnel up in the current network namespace with the lab's keys (LAB_* variables),
// routes everything into it, prints "up <pid>" and holds it until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lkwg/tunnel.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable becomes "", so a missing LAB_* value reaches parse_config as an empty
    // field instead of failing here.
    return v != nullptr ? v : "";
}

bool run(const std::string& cmd) {
    // True only when the shell command exits with status 0.
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY_PATH   (inside the lab's client namespace)\n", argv[0]);
        return 2;
    }
    auto cfg = lkwg::parse_config(
        "private_key=" + env("LAB_CLIENT_PRIVATE_KEY") + "\npublic_key=" + env("LAB_SERVER_PUBLIC_KEY") +
        "\nendpoint=" + env("LAB_ENDPOINT") + "\npersistent_keepalive_interval=25\n");
    if (!cfg) {
        std::fprintf(stderr, "config: %s\n", cfg.error().c_str());
        return 1;
    }
    cfg->allowed_ips = {*lkwg::parse_allowed_ip("0.0.0.0/0")};
    cfg->mtu = 1420;
    auto h = lkwg::start_tunnel(argv[1], "Larkspire", env("LAB_CLIENT_ADDR"), std::move(*cfg));
    if (!h) {
        std::fprintf(stderr, "start: %s\n", h.error().c_str());
        return 1;
    }
    // The endpoint's /32 route through the physical gateway goes in first, so the tunnel's own
    // packets stay off the tunnel. The two /1 halves cover all of IPv4 and are more specific than
    // a default route.
    if (!run("ip link set dev Larkspire mtu 1420") ||
        !run("ip route replace " + env("LAB_ENDPOINT_IP") + "/32 via " + env("LAB_GATEWAY") + " dev " +
             env("LAB_PHYS_IF")) ||
        !run("ip route replace 0.0.0.0/1 dev Larkspire") ||
        !run("ip route replace 128.0.0.0/1 dev Larkspire")) {
        return 1;
    }
    std::printf("up %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    char c;
    // Blocks until standard input reaches end of file or fails, then stops the tunnel.
    while (read(0, &c, 1) > 0) {
    }
    lkwg::stop_tunnel(*h);
    return 0;
}

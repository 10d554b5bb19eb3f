// larkspire_desktop_core: the unprivileged bridge between the desktop app and the VPN service.
#include <csignal>

#include "bridge/run_bridge.h"

int main() {
    // A reader that went away must show up as a failed write, which ends the run quietly,
    // rather than as a signal that ends it with another exit status.
    std::signal(SIGPIPE, SIG_IGN);
    bridge::run_bridge();
    return 0;
}

/*
 * Runs the staging script with each path quoted as one shell word, so spaces survive.
 */
#include "support/installation.h"

#include "support/child_process.h"

namespace test_support {

std::string stage_native_installation(const std::string& dest, const std::string& service,
                                      const std::string& bridge) {
    std::string command = quote(LK_STAGE_INSTALL) + " --native";
    if (!service.empty()) command += " --service " + quote(service);
    if (!bridge.empty()) command += " --bridge " + quote(bridge);
    const CommandResult staged = shell(command + " " + quote(LK_BUILD_DIR) + " " + quote(dest));
    if (staged.status == 0) return {};
    // The script's combined output explains a failure; when it printed nothing, the command itself
    // is returned instead.
    return "staging the installation failed: " + (staged.out.empty() ? command : staged.out);
}

}  // namespace test_support

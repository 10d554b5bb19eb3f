#pragma once
// An installation as an installer leaves it, staged from the build by tools/stage-install: the
// service, the bridge and the adapter library in one folder with their manifest.sha256.
#include <string>

namespace test_support {

// Lays out the build's native installation in DEST; what went wrong, or empty. SERVICE and BRIDGE
// are test programs to install under the service's and the bridge's names (the build's own when
// empty).
std::string stage_native_installation(const std::string& dest, const std::string& service = "",
                                      const std::string& bridge = "");

}  // namespace test_support

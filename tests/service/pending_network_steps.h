#pragma once
// Network steps for tests of the pipe server and the service program that change nothing on the
// machine: connect answers `connect_unavailable`, there is nothing to recover, and a teardown
// only walks the session to Disconnected.
#include <memory>

#include "service/network_steps.h"

namespace service {

std::unique_ptr<NetworkSteps> pending_network_steps();

}  // namespace service

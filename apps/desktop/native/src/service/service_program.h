#pragma once
// The whole program behind main(), with the network steps given, so that a test build can run
// the real program with steps of its own.
#include <memory>
#include <string>
#include <vector>

#include "service/network_steps.h"

namespace service {

int program_main(const std::vector<std::string>& args, std::unique_ptr<NetworkSteps> steps);

}  // namespace service

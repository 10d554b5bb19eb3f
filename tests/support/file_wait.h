#pragma once
// Waiting for a file that another process writes: on inotify events of its folder, not by polling.
#include <chrono>
#include <functional>
#include <string>

#include "support/child_process.h"

namespace test_support {

// Waits until HOLDS() is true, looking again whenever a file in PATH's folder is made, moved in,
// written or closed after writing; false when LIMIT passed first.
bool wait_for_file(const std::string& path, const std::function<bool()>& holds,
                   std::chrono::milliseconds limit = event_limit);

}  // namespace test_support

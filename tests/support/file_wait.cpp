/*
 * Blocks until a caller's condition on a file holds. It checks again each time inotify reports a
 * change in the file's folder, until a deadline passes.
 */
#include "support/file_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "lk/unique_fd.h"

namespace test_support {

bool wait_for_file(const std::string& path, const std::function<bool()>& holds,
                   std::chrono::milliseconds limit) {
    // Non-blocking, so the loop below stops once all queued events are read.
    const lk::UniqueFd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd) return false;
    // Watched before the first look, so that a change between the two is not missed.
    inotify_add_watch(fd.get(), std::filesystem::path(path).parent_path().c_str(),
                      IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (holds()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char buf[4096];
            // Events are drained without being inspected: any change in the folder leads to one
            // more holds() check.
            while (read(fd.get(), buf, sizeof buf) > 0) {
            }
        }
    }
}

}  // namespace test_support

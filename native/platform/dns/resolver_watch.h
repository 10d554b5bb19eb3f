#pragma once
// Notices another program's rewrite of the resolver file: inotify on the file's folder (a new
// file renamed over it, one written in place and closed, a link put in its place) and on the file
// itself (where it is a mount point, as inside `ip netns exec` or a container, its folder's watch
// does not see a write in place).
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "lk/unique_fd.h"

namespace platform::dns {

class ResolverWatch {
public:
    // CHANGED runs on the watch's own thread after each completed change; it returns whether to
    // go on watching.
    ResolverWatch(std::filesystem::path file, std::function<bool()> changed);
    ~ResolverWatch();
    ResolverWatch(const ResolverWatch&) = delete;
    ResolverWatch& operator=(const ResolverWatch&) = delete;

    // Both are called without any lock that CHANGED takes: stop joins the thread. The watch is
    // in place when start returns, so a change made after it is seen.
    void start();
    void stop();

private:
    void run();
    void watch_file();

    const std::filesystem::path file_;
    const std::function<bool()> changed_;
    std::mutex mutex_;  // start and stop
    std::thread thread_;
    lk::UniqueFd wake_;  // an eventfd: stop
    lk::UniqueFd inotify_;
    int folder_wd_ = -1;
    int file_wd_ = -1;
    std::atomic<bool> ended_{false};
};

}  // namespace platform::dns

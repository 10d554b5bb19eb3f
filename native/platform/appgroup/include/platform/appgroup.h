#pragma once
// The desktop app's own cgroup (v2). nftables can tell a program only by the cgroup its sockets
// were made in, so the service moves the installed app's process into a cgroup that only root can
// write, and the firewall's app permit matches that cgroup. The cgroup lives in the cgroup2
// hierarchy: mounted at /sys/fs/cgroup on the unified layout, at /sys/fs/cgroup/unified on the
// hybrid one; the legacy layout has none and gets no permit.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/win_error.h"
#include "lk/unique_fd.h"

namespace platform::appgroup {

inline constexpr std::string_view default_group = "larkspire-app";
inline constexpr std::string_view default_cgroup_root = "/sys/fs/cgroup";
inline constexpr std::string_view hybrid_cgroup_root = "/sys/fs/cgroup/unified";

// Where this machine mounts the cgroup2 hierarchy: the unified layout's root, else the hybrid
// layout's; the unified layout's root when neither holds it (no group can be made there).
std::string cgroup2_root();

// A cgroup path below the root: letters, digits, "-", "_", "." and "/", never "..". Such a name
// can stand in a path and in a firewall rule as it is.
inline bool valid_group_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '/';
        if (!plain) return false;
    }
    return true;
}

// A process moved into the group. Dropping it moves the process back to the group it came from
// (the root when that one is gone), when it still runs, with every other process in the group
// (what it forked), and removes the group: the permit lasts as long as this does, and nothing
// made in the group (a socket keeps the group it was made in) matches a later one.
class MovedApp {
public:
    virtual ~MovedApp() = default;
    // A descriptor that turns readable when the app may have left the group: it ended, or the
    // group emptied. It stays the mover's; poll it, then ask left().
    virtual int leave_event() const = 0;
    // Takes what the event reported; true once the app has ended (a zombie its parent has not
    // reaped has ended), is no longer in the group, or the group holds no live process. Once it
    // is true the event stays readable: the caller ends the watch.
    virtual bool left() = 0;
};

class AppGroup {
public:
    virtual ~AppGroup() = default;
    // Moves the parent process of `child_pid` (with all its threads) into the group, made afresh
    // for it (one left by an earlier run is emptied and removed first), when that parent's image is exactly
    // `image` (a full path) and it runs as the same user as the child. Sockets the parent opens from then on
    // belong to the group; processes it started before keep their own group. Errors: 1168 when the child or
    // its parent is gone, the parent runs another image or as another user; only then 50 when no
    // cgroup2 is mounted at the root; 5 when the group exists but is not root's alone; others from
    // the system (Win32 numbers).
    virtual PResult<std::unique_ptr<MovedApp>> move_parent(uint32_t child_pid, const std::string& image) = 0;
    // Moves every process still in the group to the root and removes the group: the moves of a
    // service that ended without dropping them (killed, or cut off with the power), which the
    // permit of a later tunnel would cover. Where they came from went with that service. A group
    // that does not exist, or no cgroup2 at the root, holds nobody; a process that ends meanwhile
    // is no failure.
    virtual PResult<void> release_all() = 0;
};

// One thread's wait for a moved app to leave its group, which another thread can end early.
class LeaveWait {
public:
    virtual ~LeaveWait() = default;
    // A copy of the app's leave event, its own to keep: the app may be dropped during the wait.
    // Invalid when no copy could be made.
    virtual lk::UniqueFd copy_event(const MovedApp& app) = 0;
    // Sleeps until EVENT (when valid) turns readable (true) or wake() was called or a signal came
    // (false). An error of the wait itself is the system's.
    virtual PResult<bool> wait(const lk::UniqueFd& event) = 0;
    // Ends the current wait, or the next one when none is under way. Safe from any thread.
    virtual void wake() = 0;
};

std::unique_ptr<LeaveWait> make_linux_leave_wait();

struct LinuxAppGroupOptions {
    std::string group = std::string(default_group);
    std::string cgroup_root = cgroup2_root();
};

std::unique_ptr<AppGroup> make_linux_app_group(LinuxAppGroupOptions options = {});

}  // namespace platform::appgroup

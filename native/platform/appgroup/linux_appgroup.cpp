#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>

#include "base/whole_file.h"
#include "lk/unique_fd.h"
#include "platform/appgroup.h"

namespace platform::appgroup {
namespace {

constexpr long cgroup2_magic = 0x63677270;

std::optional<std::string> read_small(const std::string& path) {
    lk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[1024];
    ssize_t n;
    do n = ::read(fd.get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// The parent's pid from /proc/<pid>/stat; the name field may hold anything, so read after its
// last ')'.
std::optional<uint32_t> parent_of(uint32_t pid) {
    auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
    // ") S PPID ..."
    const char* p = stat->data() + close + 4;
    uint32_t ppid = 0;
    auto [end, ec] = std::from_chars(p, stat->data() + stat->size(), ppid);
    if (ec != std::errc() || end == p || ppid == 0) return std::nullopt;
    return ppid;
}

std::optional<std::string> image_of(uint32_t pid) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// The real user id from /proc/<pid>/status ("Uid:\treal\teffective...").
std::optional<uint32_t> user_of(uint32_t pid) {
    auto status = read_small("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    const char* p = status->data() + at + 5;
    const char* end = status->data() + status->size();
    while (p < end && (*p == '\t' || *p == ' ')) ++p;
    uint32_t uid = 0;
    auto [stop, ec] = std::from_chars(p, end, uid);
    if (ec != std::errc() || stop == p) return std::nullopt;
    return uid;
}

// The process's group in the unified hierarchy ("0::/a/b" gives "/a/b").
std::optional<std::string> group_of(uint32_t pid) {
    auto text = read_small("/proc/" + std::to_string(pid) + "/cgroup");
    if (!text) return std::nullopt;
    size_t at = text->rfind("0::", 0) == 0 ? 0 : text->find("\n0::");
    if (at == std::string::npos) return std::nullopt;
    at += at == 0 ? 3 : 4;
    const auto end = text->find('\n', at);
    std::string group = text->substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (group.empty() || group.front() != '/') return std::nullopt;
    return group;
}

// A pidfd turns readable once its process has ended, also while it is a zombie that its parent
// has not reaped yet (a signal still reaches a zombie, so that cannot tell).
bool alive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 0;
}

// "populated 0" in the group's events: no process lives in it any more.
bool emptied(const std::string& dir) {
    const auto events = read_small(dir + "/cgroup.events");
    return events && (events->starts_with("populated 0\n") || events->find("\npopulated 0\n") != std::string::npos);
}

// Only root may write the group: anyone else who could would get the app's permit.
bool root_only(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

PResult<void> write_pid(const std::string& procs, uint32_t pid) {
    lk::UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return fail(win32_from_errno(errno));
    const std::string text = std::to_string(pid) + "\n";
    ssize_t n;
    do n = ::write(fd.get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(win32_from_errno(errno));
    return lk::Ok{};
}

// Moves every process in the group DIR to TO (the root when that fails) and removes the group,
// so that nothing made in it can match a later permit: a new group gets a new id, and sockets
// keep the id of the group they were made in. Frozen first, so that nobody forks in behind the
// moves; a process leaves the freeze with the group it goes to. A group that is not there holds
// nobody.
PResult<void> drain_and_remove(const std::string& root, const std::string& dir, const std::string& to) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT ? PResult<void>(lk::Ok{}) : fail(win32_from_errno(errno));
    auto freeze = [&](const char* on) {
        if (lk::UniqueFd f(::open((dir + "/cgroup.freeze").c_str(), O_WRONLY | O_CLOEXEC)); f)
            (void)!::write(f.get(), on, 1);
    };
    freeze("1");
    PResult<void> result = lk::Ok{};
    // A few rounds: a fork under way when the freeze came may add a process after a read.
    for (int round = 0; round < 100; ++round) {
        const auto procs = base::read_whole_file(dir + "/cgroup.procs", base::Links::refuse);
        if (!procs) return fail(win32::not_found);
        const char* const end = procs->data() + procs->size();
        for (const char* p = procs->data(); p < end;) {  // one pid per line
            uint32_t pid = 0;
            const auto [next, ec] = std::from_chars(p, end, pid);
            if (ec != std::errc()) break;
            if (!write_pid(to + "/cgroup.procs", pid)) {
                auto moved = write_pid(root + "/cgroup.procs", pid);
                if (!moved && moved.error().code != win32_from_errno(ESRCH) && result) result = moved;
            }
            p = next == end ? end : next + 1;
        }
        if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return result;
        if (errno != EBUSY) break;
    }
    // Whoever could not be moved must not stay frozen.
    const int err = errno;
    freeze("0");
    return fail(win32_from_errno(err));
}

class LinuxMovedApp final : public MovedApp {
public:
    LinuxMovedApp(lk::UniqueFd pidfd, uint32_t pid, std::string root, std::string group, std::string former)
        : pidfd_(std::move(pidfd)),
          pid_(pid),
          root_(std::move(root)),
          group_(std::move(group)),
          former_(std::move(former)),
          events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          leave_(::epoll_create1(EPOLL_CLOEXEC)) {
        // The pidfd turns readable when the app ends; the group's events file changes when it
        // empties.
        epoll_event on{};
        on.events = EPOLLIN;
        if (leave_) (void)::epoll_ctl(leave_.get(), EPOLL_CTL_ADD, pidfd_.get(), &on);
        if (leave_ && events_ &&
            ::inotify_add_watch(events_.get(), (root_ + "/" + group_ + "/cgroup.events").c_str(),
                                IN_MODIFY) >= 0)
            (void)::epoll_ctl(leave_.get(), EPOLL_CTL_ADD, events_.get(), &on);
    }

    int leave_event() const override { return leave_.get(); }

    bool left() override {
        char buf[4096];
        while (events_ && ::read(events_.get(), buf, sizeof buf) > 0) {
        }
        return !alive(pidfd_.get()) || emptied(root_ + "/" + group_) || group_of(pid_) != "/" + group_;
    }

    ~LinuxMovedApp() override {
        // Only a process that still runs and is still ours goes back by itself; its pid may name
        // another process once it ended. Whatever else is in the group (what the app forked) goes
        // where the app came from, and the group goes with this tunnel.
        const std::string back = former_.empty() ? root_ : root_ + former_;
        if (alive(pidfd_.get()) && group_of(pid_) == "/" + group_ && !write_pid(back + "/cgroup.procs", pid_))
            (void)write_pid(root_ + "/cgroup.procs", pid_);
        (void)drain_and_remove(root_, root_ + "/" + group_, back);
    }

private:
    lk::UniqueFd pidfd_;
    uint32_t pid_;
    std::string root_, group_;
    // Where it came from, below the root ("/user.slice/..."); empty: the root.
    std::string former_;
    lk::UniqueFd events_, leave_;
};

class LinuxAppGroup final : public AppGroup {
public:
    explicit LinuxAppGroup(LinuxAppGroupOptions o)
        : o_(std::move(o)), dir_(o_.cgroup_root + "/" + o_.group) {}

    PResult<std::unique_ptr<MovedApp>> move_parent(uint32_t child_pid, const std::string& image) override {
        if (!valid_group_name(o_.group)) return fail(win32::invalid_parameter);

        // Pin the parent, then make sure the pin is the child's parent still: a parent that
        // ended before the pin leaves the child with another parent.
        const auto parent = parent_of(child_pid);
        if (!parent) return fail(win32::not_found);
        lk::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(*parent), 0)));
        if (!pidfd) return fail(errno == ESRCH ? win32::not_found : win32_from_errno(errno));
        if (parent_of(child_pid) != parent) return fail(win32::not_found);
        if (image_of(*parent) != image || !alive(pidfd.get())) return fail(win32::not_found);
        // The bridge speaks for its own user: another user's app that started it gets nothing.
        const auto user = user_of(*parent);
        if (!user || user != user_of(child_pid)) return fail(win32::not_found);
        // Only the app is owed a permit: a machine without the hierarchy says so for it alone.
        struct statfs fs {};
        if (::statfs(o_.cgroup_root.c_str(), &fs) != 0 || fs.f_type != cgroup2_magic)
            return fail(win32::not_supported);

        auto former = group_of(*parent);
        if (!former || *former == "/" + o_.group) former = std::string();
        if (*former == "/") former = std::string();
        if (auto made = make_group(); !made) return fail(made.error().code);
        if (auto moved = write_pid(dir_ + "/cgroup.procs", *parent); !moved) return fail(moved.error().code);
        if (!alive(pidfd.get())) {
            // It ended while being moved, so the pid may name another process by now: that one
            // goes back to the root, never keeps the permit.
            (void)write_pid(o_.cgroup_root + "/cgroup.procs", *parent);
            return fail(win32::not_found);
        }
        return std::unique_ptr<MovedApp>(std::make_unique<LinuxMovedApp>(
            std::move(pidfd), *parent, o_.cgroup_root, o_.group, std::move(*former)));
    }

    PResult<void> release_all() override {
        if (!valid_group_name(o_.group)) return fail(win32::invalid_parameter);
        struct statfs fs {};
        if (::statfs(o_.cgroup_root.c_str(), &fs) != 0 || fs.f_type != cgroup2_magic) return lk::Ok{};
        return drain_and_remove(o_.cgroup_root, dir_, o_.cgroup_root);
    }

private:
    // A fresh group for each tunnel: one an earlier tunnel left (a service that was killed) is
    // emptied and removed first, so that its sockets and processes never match this one's permit.
    PResult<void> make_group() {
        if (auto cleared = drain_and_remove(o_.cgroup_root, dir_, o_.cgroup_root); !cleared) return cleared;
        if (::mkdir(dir_.c_str(), 0755) != 0) return fail(win32_from_errno(errno));
        struct stat dir {
        }, procs{};
        if (::lstat(dir_.c_str(), &dir) != 0 || ::stat((dir_ + "/cgroup.procs").c_str(), &procs) != 0)
            return fail(win32_from_errno(errno));
        if (!S_ISDIR(dir.st_mode) || !root_only(dir) || !root_only(procs)) return fail(win32::access_denied);
        return lk::Ok{};
    }

    LinuxAppGroupOptions o_;
    std::string dir_;
};

class LinuxLeaveWait final : public LeaveWait {
public:
    LinuxLeaveWait() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    lk::UniqueFd copy_event(const MovedApp& app) override {
        return lk::UniqueFd(::fcntl(app.leave_event(), F_DUPFD_CLOEXEC, 0));
    }

    PResult<bool> wait(const lk::UniqueFd& event) override {
        pollfd p[2] = {{wake_.get(), POLLIN, 0}, {event ? event.get() : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) return false;
            return fail_os(errno);
        }
        if (p[0].revents) {
            uint64_t n = 0;
            (void)!::read(wake_.get(), &n, sizeof n);
            return false;
        }
        return p[1].revents != 0;
    }

    void wake() override {
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

private:
    lk::UniqueFd wake_;
};

}  // namespace

std::string cgroup2_root() {
    for (std::string_view root : {default_cgroup_root, hybrid_cgroup_root}) {
        struct statfs fs {};
        if (::statfs(std::string(root).c_str(), &fs) == 0 && fs.f_type == cgroup2_magic) return std::string(root);
    }
    return std::string(default_cgroup_root);
}

std::unique_ptr<LeaveWait> make_linux_leave_wait() {
    return std::make_unique<LinuxLeaveWait>();
}

std::unique_ptr<AppGroup> make_linux_app_group(LinuxAppGroupOptions options) {
    return std::make_unique<LinuxAppGroup>(std::move(options));
}

}  // namespace platform::appgroup

/*
 * Runs one thread that waits in poll on an eventfd and an inotify descriptor watching the resolver
 * file and its folder. After a batch of events that may mean a new or rewritten file, it calls
 * changed_. start makes the descriptors and the thread, and stop wakes the thread through the
 * eventfd and joins it. The thread ends on a wake, on a poll failure, or when changed_ returns
 * false.
 */
#include "resolver_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace platform::dns {
namespace {

bool is_link(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

ResolverWatch::ResolverWatch(std::filesystem::path file, std::function<bool()> changed)
    : file_(std::move(file)), changed_(std::move(changed)) {}

ResolverWatch::~ResolverWatch() {
    stop();
}

void ResolverWatch::start() {
    std::lock_guard lock(mutex_);
    // A thread still running is left as it is; one that ended on its own is joined so a fresh
    // watch can begin.
    if (thread_.joinable()) {
        if (!ended_) return;
        thread_.join();
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_) return;  // no way to stop it again: no watch
    inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // Without inotify both watch descriptors stay -1, and the thread waits only for stop.
    folder_wd_ = inotify_ ? ::inotify_add_watch(inotify_.get(), file_.parent_path().c_str(),
                                                IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR)
                          : -1;
    file_wd_ = -1;
    watch_file();
    ended_ = false;
    thread_ = std::thread([this] { run(); });
}

void ResolverWatch::stop() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

// The file's own inode changes with every replacement: watch the one in place now.
void ResolverWatch::watch_file() {
    if (!inotify_) return;
    const int wd = ::inotify_add_watch(inotify_.get(), file_.c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW);
    // Adding a watch to the same inode returns the same descriptor, so only a new or vanished file
    // drops the old watch.
    if (file_wd_ >= 0 && wd != file_wd_) ::inotify_rm_watch(inotify_.get(), file_wd_);
    file_wd_ = wd;
}

void ResolverWatch::run() {
    const std::string name = file_.filename().string();
    for (bool go_on = true; go_on;) {
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
        if (::poll(fds, inotify_ ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        bool relevant = false;
        alignas(inotify_event) char buf[4096];
        for (ssize_t len; (len = ::read(inotify_.get(), buf, sizeof buf)) > 0;) {
            for (const char* p = buf; p < buf + len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                // Events vary in length: each is the header plus len bytes of name.
                p += sizeof(inotify_event) + ev->len;
                if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                    relevant = true;
                } else if (ev->wd == file_wd_) {
                    relevant = relevant || (ev->mask & IN_CLOSE_WRITE) != 0;
                } else if (ev->wd == folder_wd_ && ev->len > 0 && name == ev->name) {
                    // A file just created may still be being written (its close follows); a
                    // link is whole at once.
                    relevant = relevant || (ev->mask & IN_CREATE) == 0 || is_link(file_);
                }
            }
        }
        // Rewatched after each batch, because a replacement leaves the old inode's watch behind.
        watch_file();
        // A false result ends the loop, and ended_ lets the next start join this thread.
        if (relevant) go_on = changed_();
    }
    ended_ = true;
}

}  // namespace platform::dns

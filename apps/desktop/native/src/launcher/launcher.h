#pragma once
// Programs the app starts must not inherit the app's place in the firewall permit's cgroup: the
// service moves the app's own process there while its tunnel lasts, and a child inherits its
// parent's cgroup. So the app forks this launcher first, while it is still one thread and still in
// the cgroup it was started in; the launcher starts every program the app asks for (it is their
// parent), and ends when the app's end of its socket closes, also when the app is killed.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace launcher {

// The app's process holds the firewall permit while its tunnel lasts, so no other program of its
// user may trace it or copy its sockets (ptrace, pidfd_getfd, /proc/<pid>/fd): it is not dumpable,
// as any process that holds a privilege. What it executes is dumpable again. False when the
// system refused.
bool refuse_tracing();

class Launcher {
public:
    // Forks the launcher; call before any thread exists. Null when the fork failed.
    static std::unique_ptr<Launcher> start();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Starts `argv` (argv[0] looked up in PATH) in a session of its own, with no standard input.
    // The started program's pid, or -errno (-EINVAL for an empty or over-long request, -EPIPE when
    // the launcher is gone).
    pid_t run(const std::vector<std::string>& argv);
    pid_t pid() const { return pid_; }

private:
    Launcher(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
    pid_t pid_;
    int socket_;
};

}  // namespace launcher

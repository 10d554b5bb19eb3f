/*
 * Maps the service manager interface onto systemd. On the admin side, SystemdManager writes a unit
 * file and a wants-folder link into its folder, and runs systemctl to reload, report and stop only
 * when told that systemd reads that folder. On the service side, run_dispatcher blocks SIGTERM,
 * SIGINT and SIGHUP and reads them through a signalfd on the calling thread while service_main
 * runs on another. Each signal becomes a control for the registered handler, and controls that
 * arrive before registration wait in a queue. Readiness and stopping reach systemd through
 * sd_notify, and claim_instance keeps a flock on a checked lock file for the life of the process.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "lk/unique_fd.h"
#include "platform/servicemgr.h"

// The process environment, passed unchanged to the spawned systemctl.
extern char** environ;

namespace platform::servicemgr {
namespace {

// What makes ST other than the lock's folder (FOLDER) or the lock file: empty when it is as it
// must be. Anyone else who may write either could take the lock first or swap the file.
std::string unlike_own(const struct stat& st, bool folder) {
    // Tested on an lstat result, so a symlink shows up as itself and is never followed; it is
    // refused both as the folder and as the file.
    if (S_ISLNK(st.st_mode)) return "a link";
    // Wrong kind for what was asked: the text names what was found, so a folder where the lock
    // file belongs gives "a folder", and an unnamed kind falls through to the last label.
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return "a folder";
        if (S_ISFIFO(st.st_mode)) return "a FIFO";
        if (S_ISSOCK(st.st_mode)) return "a socket";
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
        return "a regular file";
    }
    // Compared with the effective uid, the identity the lock is taken under, so a process running
    // as root accepts only root-owned entries.
    if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
    // The folder only needs group and other write cleared, so 0755 and 0700 pass. The file must be
    // exactly 0600 including the special bits, so 0644 gives "mode 0644" and 04600 is refused too.
    if (folder ? (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 : (st.st_mode & 07777) != 0600) {
        char mode[8];
        // Four octal digits and the terminator always fit, since the value is masked to twelve
        // bits.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("mode ") + mode;
    }
    // A second hard link would be another path to the same inode, so the file must have one name;
    // folders skip this because their link count grows with subfolders.
    if (!folder && st.st_nlink != 1) return "a file of " + std::to_string(st.st_nlink) + " names";
    return {};
}

// ExecStart's program, quoted so that spaces stay inside it; a literal % is written twice (systemd
// expands no $ in the program itself).
std::string exec_program(std::string_view path) {
    // Example: /opt/a%b c becomes "/opt/a%%b c", quotes included, so the space stays inside the
    // program name.
    std::string out = "\"";
    for (char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// Hidden homes unless the program itself stands in one (an installation by the install verb
// may): systemd could not start it there.
std::string_view home_protection(std::string_view executable) {
    // A plain prefix test: /home/u/bin/x gives read-only, while /home alone or /homes/x gives yes.
    for (std::string_view home : {"/home/", "/root/", "/run/user/"})
        if (executable.substr(0, home.size()) == home) return "read-only";
    return "yes";
}

// Runs systemctl with fixed arguments (no shell); its exit code, or -1.
int systemctl(std::vector<std::string> args, std::string* out = nullptr) {
    // posix_spawnp searches PATH for argv[0], and no shell parses the arguments, so a unit name
    // with spaces stays one argument.
    args.insert(args.begin(), "systemctl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Both ends close on exec; the dup2 in the child copies the write end onto stdout, and a dup2
    // copy does not keep close-on-exec, so systemctl inherits only that one end.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    lk::UniqueFd rd(fds[0]), wr(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, wr.get(), 1);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close before reading, or read would never see end of file after
    // the child exits.
    wr.reset();
    if (rc != 0) return -1;
    char buf[256];
    ssize_t n;
    // The output is drained to end of file even when the caller does not want it, so the child
    // never stalls on a full pipe.
    while ((n = read(rd.get(), buf, sizeof buf)) > 0) {
        if (out) out->append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    // Retried on EINTR so that a signal during the wait does not lose the child's status.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1, the same as a spawn failure; callers treat any nonzero result as
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps no handles: each call works on paths built from folder_ and the service name, so opening a
// service only checks that its unit file is there.
class SystemdManager : public ServiceManager {
public:
    SystemdManager(std::string folder, bool use_systemd, std::vector<std::string> package_folders)
        : folder_(std::move(folder)), systemd_(use_systemd), package_folders_(std::move(package_folders)) {}

    PResult<void> connect() override {
        struct stat st {};
        if (stat(folder_.c_str(), &st) != 0) return fail(win32_from_errno(errno));
        // An existing path that is not a folder maps to path_not_found; a missing path maps
        // through its errno.
        if (!S_ISDIR(st.st_mode)) return fail(win32::path_not_found);
        return lk::Ok{};
    }

    PResult<void> create_service(const ServiceConfig& config) override {
        const std::string unit = unit_path(config.name);
        // lstat counts even a dangling link in a package folder as installed there, and then
        // nothing is written.
        for (const auto& folder : package_folders_) {
            struct stat st {};
            if (lstat((folder + "/" + config.name + ".service").c_str(), &st) == 0)
                return fail(win32::service_exists);
        }
        // Created exclusively: an existing service is left exactly as it is.
        lk::UniqueFd fd(open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        // O_CREAT with O_EXCL never follows a link, so a link at that path also gives EEXIST and
        // is reported as service_exists.
        if (!fd) return fail(errno == EEXIST ? win32::service_exists : win32_from_errno(errno));
        const std::string text = unit_text(config);
        // The whole text goes in one write and is synced before the enable link is made to point
        // at it.
        if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            fsync(fd.get()) != 0)
            return fail(win32_from_errno(errno));
        // Automatic start: what `systemctl enable` does, a link in the target's wants folder.
        const std::string wants = folder_ + "/multi-user.target.wants";
        // EEXIST covers a wants folder left by earlier installs.
        if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) return fail(win32_from_errno(errno));
        // An existing link of that name is accepted as it stands.
        if (symlink(unit.c_str(), (wants + "/" + config.name + ".service").c_str()) != 0 && errno != EEXIST)
            return fail(win32_from_errno(errno));
        // Runs only with use_systemd, because systemd sees the new unit only after a reload. A
        // failed reload reports failed_service_controller_connect, but the files stay in place.
        if (systemd_ && systemctl({"daemon-reload"}) != 0)
            return fail(win32::failed_service_controller_connect);
        return lk::Ok{};
    }

    PResult<void> open_service(std::string_view name) override {
        struct stat st {};
        if (lstat(unit_path(name).c_str(), &st) != 0)
            return fail(errno == ENOENT ? win32::service_does_not_exist : win32_from_errno(errno));
        return lk::Ok{};
    }

    PResult<ServiceState> query_status(std::string_view name) override {
        if (auto r = open_service(name); !r) return lk::unexpected(r.error());
        // Without systemd, an installed unit counts as stopped.
        if (!systemd_) return ServiceState::stopped;
        std::string out;
        // The exit code is ignored because is-active also exits nonzero for inactive units; the
        // first word of its output decides. rfind(x, 0) is a prefix test. "activating" and
        // "inactive" do not start with "active", and anything unmatched ("failed", empty) maps to
        // stopped.
        systemctl({"is-active", std::string(name) + ".service"}, &out);
        if (out.rfind("active", 0) == 0 || out.rfind("reloading", 0) == 0) return ServiceState::running;
        if (out.rfind("activating", 0) == 0) return ServiceState::start_pending;
        if (out.rfind("deactivating", 0) == 0) return ServiceState::stop_pending;
        return ServiceState::stopped;
    }

    PResult<void> stop(std::string_view name) override {
        if (auto r = open_service(name); !r) return lk::unexpected(r.error());
        // Without systemd nothing can be running, so stop answers as it does for a service that is
        // not active.
        if (!systemd_) return fail(win32::service_not_active);
        // --no-block queues the stop job and returns at once; any nonzero exit maps to
        // service_not_active.
        if (systemctl({"stop", "--no-block", std::string(name) + ".service"}) != 0)
            return fail(win32::service_not_active);
        return lk::Ok{};
    }

    PResult<void> delete_service(std::string_view name) override {
        const std::string link = folder_ + "/multi-user.target.wants/" + std::string(name) + ".service";
        // The enable link goes first, and a missing link is accepted, so a unit installed without
        // one still deletes.
        if (unlink(link.c_str()) != 0 && errno != ENOENT) return fail(win32_from_errno(errno));
        if (unlink(unit_path(name).c_str()) != 0)
            return fail(errno == ENOENT ? win32::service_does_not_exist : win32_from_errno(errno));
        // The reload result is ignored, since the files are already gone.
        if (systemd_) systemctl({"daemon-reload"});
        return lk::Ok{};
    }

private:
    std::string unit_path(std::string_view name) const {
        return folder_ + "/" + std::string(name) + ".service";
    }

    std::string folder_;
    bool systemd_;
    std::vector<std::string> package_folders_;
};

// Only SIGTERM, SIGINT and SIGHUP are blocked and read, so the default case in practice means
// SIGHUP.
uint32_t control_of_signal(uint32_t sig) {
    switch (sig) {
        case SIGTERM:
            return control::stop;
        case SIGINT:
            return control::shutdown;
        default:
            return control::param_change;
    }
}

// One instance serves the whole process. mutex_ guards the handler, the controls queued for it and
// the held locks, because signals are delivered on the dispatcher thread while service_main
// registers from its own.
class SystemdHost : public ServiceHost {
public:
    PResult<void> run_dispatcher(std::function<void()> service_main) override {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        // An unset or empty NOTIFY_SOCKET means systemd did not start this process as a notify
        // service, so service_main never runs.
        if (socket == nullptr || *socket == '\0') return fail(win32::failed_service_controller_connect);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        // Blocked before the thread starts, so every thread leaves these to the signalfd.
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return fail(win32::gen_failure);
        // The blocked signals are now read here as records, and no signal handler runs for them.
        lk::UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC));
        // Written once when service_main returns, which wakes the poll below.
        lk::UniqueFd ended(eventfd(0, EFD_CLOEXEC));
        if (!signals || !ended) return fail(win32_from_errno(errno));
        // Captures locals by reference; the join below keeps them alive until the thread ends.
        std::thread main_thread([&] {
            service_main();
            const uint64_t one = 1;
            (void)!write(ended.get(), &one, sizeof one);
        });
        // EINTR only retries the poll; any other poll error stops delivery, and the dispatcher
        // then waits for service_main.
        for (;;) {
            pollfd p[2] = {{signals.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The end event is checked first, so signals still pending when service_main has
            // returned are never delivered.
            if (p[1].revents) break;
            signalfd_siginfo info{};
            // One record is read per wake-up; a second pending signal keeps the descriptor
            // readable and is delivered on the next turn.
            if (p[0].revents && read(signals.get(), &info, sizeof info) == sizeof info)
                deliver(control_of_signal(info.ssi_signo));
        }
        main_thread.join();
        return lk::Ok{};
    }

    // The queue is swapped out under the lock and replayed afterwards in arrival order, on the
    // registering thread rather than the dispatcher thread. The handler therefore never runs under
    // mutex_.
    PResult<void> register_control_handler(ControlHandler handler) override {
        std::vector<uint32_t> pending;
        {
            std::lock_guard lock(mutex_);
            handler_ = handler;
            pending.swap(pending_);
        }
        for (uint32_t c : pending) handler(c);
        return lk::Ok{};
    }

    PResult<void> report_running() override { return notify("READY=1"); }
    PResult<void> report_stopped() override { return notify("STOPPING=1"); }

    lk::Expected<void, LockRefusal> claim_instance(const std::string& lock_path) override {
        // flock treats each open of the file as a separate holder, so a second claim of the same
        // path in this process is refused as service_already_running.
        auto held = lock_instance_file(lock_path);
        if (!held) return lk::unexpected(held.error());
        std::lock_guard lock(mutex_);
        instance_locks_.push_back(std::move(*held));
        return lk::Ok{};
    }

private:
    // With no handler yet, the control is queued for register_control_handler. Otherwise the
    // handler is copied under the lock and called outside it, so a handler that registers again
    // does not deadlock.
    void deliver(uint32_t control) {
        ControlHandler h;
        {
            std::lock_guard lock(mutex_);
            if (!handler_) {
                pending_.push_back(control);
                return;
            }
            h = handler_;
        }
        h(control);
    }

    // sd_notify returns a negative errno on failure, zero when there is no notify socket (mapped
    // to failed_service_controller_connect) and a positive value once sent. Passing 0 leaves
    // NOTIFY_SOCKET in the environment.
    static PResult<void> notify(const char* state) {
        const int r = sd_notify(0, state);
        if (r < 0) return fail(win32_from_errno(-r));
        if (r == 0) return fail(win32::failed_service_controller_connect);
        return lk::Ok{};
    }

    std::mutex mutex_;
    ControlHandler handler_;
    std::vector<uint32_t> pending_;
    // Never closed: the lock ends with the process, whichever way it ends.
    std::vector<lk::UniqueFd> instance_locks_;
};

}  // namespace

// Example: /opt/x y/run passes, because spaces are allowed and exec_program quotes them. bin/run,
// a path with a double quote and a path with a tab are refused. Bytes of 0x80 and above pass once
// the whole path is valid UTF-8.
bool unit_can_start(std::string_view executable) {
    if (executable.empty() || executable.front() != '/' || !base::utf8::valid(executable)) return false;
    for (unsigned char c : executable)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
    return true;
}

// Only the executable and the ProgramData pair go through exec_program; the display name,
// description and program_data are inserted as given. ProtectHome is the only setting that depends
// on the configuration, through home_protection.
std::string unit_text(const ServiceConfig& config) {
    std::string t;
    t += "# " + config.display_name + "\n";
    t += R"([Unit]
Description=)" +
         config.description + R"(
# systemd's start limit stays: five failed starts within ten seconds and it stops trying.

[Service]
Type=notify
ExecStart=)" +
         exec_program(config.executable) + R"(
Environment=)" +
         exec_program("ProgramData=" + config.program_data) + R"(
Restart=on-failure
RestartSec=1
# 78: the installation, its manifest or the data root is wrong; another start cannot help.
RestartPreventExitStatus=78
KillMode=mixed
StateDirectory=Larkspire
StateDirectoryMode=0700
RuntimeDirectory=larkspire
RuntimeDirectoryMode=0755
# Kept when the unit stops: a start refused because another instance runs would otherwise take
# that instance's socket and lock with the folder, and the next start would find neither.
RuntimeDirectoryPreserve=yes
UMask=0077

# What the service needs of root's powers: routes, addresses, links, nftables and the TUN
# device (NET_ADMIN); the tunnel's socket tied to its way out (NET_RAW, SO_BINDTODEVICE);
# another user's bridge and app read through /proc/<pid> (SYS_PTRACE) and their pidfds asked
# whether they live (KILL); the app's process moved between control groups that the user's
# session owns (DAC_OVERRIDE); its folders, files and socket made root's, with their modes,
# whoever made them first (CHOWN, FOWNER).
CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_SYS_PTRACE CAP_DAC_OVERRIDE CAP_FOWNER CAP_KILL CAP_CHOWN
NoNewPrivileges=yes
# Not strict nor full: the resolver file /etc/resolv.conf is replaced by a rename in /etc.
ProtectSystem=yes
ProtectHome=)" + std::string(home_protection(config.executable)) + R"(
PrivateTmp=yes
PrivateMounts=yes
# Not PrivateDevices: it would hide /dev/net/tun; the device list allows it alone.
DevicePolicy=closed
DeviceAllow=/dev/net/tun rw
# Not ProtectControlGroups: the app's permit group is made under /sys/fs/cgroup, which
# ProtectKernelTunables leaves writable. Clients are identified through /proc/<pid>, which
# ProtectProc=invisible leaves visible to a root with CAP_SYS_PTRACE.
# Not PrivateNetwork, PrivateUsers, IPAddressDeny nor a user of its own: the service changes
# the machine's network, to any server's address, as root.
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectClock=yes
ProtectHostname=yes
ProtectProc=invisible
ProcSubset=pid
LockPersonality=yes
MemoryDenyWriteExecute=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
RestrictNamespaces=yes
RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallErrorNumber=EPERM

[Install]
WantedBy=multi-user.target
)";
    return t;
}

// True only for the default folder on a machine booted with systemd, which /run/systemd/system
// being a folder shows; any other folder, such as a test's, gives false.
bool systemd_runs(std::string_view unit_folder) {
    struct stat st {};
    return unit_folder == default_unit_folder && stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<ServiceManager> make_systemd_manager(std::string unit_folder, bool use_systemd,
                                                     std::vector<std::string> package_folders) {
    return std::make_unique<SystemdManager>(std::move(unit_folder), use_systemd, std::move(package_folders));
}

// readlink neither terminates the text nor reports truncation, so a result that fills all 4096
// bytes may have been cut and is reported as insufficient_buffer.
PResult<std::string> running_executable_path() {
    std::string buf(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(win32_from_errno(errno));
    if (static_cast<size_t>(n) == buf.size()) return fail(win32::insufficient_buffer);
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// The order matters: the folder is made and checked, the file is opened and then checked through
// its descriptor, and only then is the lock tried, so nothing unlike_own refuses is ever locked.
lk::Expected<lk::UniqueFd, LockRefusal> lock_instance_file(const std::string& lock_path) {
    using Refused = lk::Unexpected<LockRefusal>;
    const auto slash = lock_path.find_last_of('/');
    // Examples: /run/x/lock gives /run/x, /lock gives / (slash at position 0), and a bare lock
    // gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : lock_path.substr(0, slash ? slash : 1);
    // An existing folder is accepted here and judged by the lstat below; a new one gets 0755 less
    // the umask.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return Refused{{win32_from_errno(errno), errno, folder, {}}};
    struct stat st {};
    // lstat, so a link standing in place of the folder is refused rather than followed.
    if (::lstat(folder.c_str(), &st) != 0) return Refused{{win32_from_errno(errno), errno, folder, {}}};
    if (auto found = unlike_own(st, true); !found.empty())
        return Refused{{win32::access_denied, 0, folder, std::move(found)}};
    // Non-blocking: a FIFO put there would hold the open for ever.
    lk::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        // After a failed open, lstat looks at what stands there so the refusal can name it, such
        // as "a link". If that thing looks right, or lstat fails, the open's own errno is
        // reported.
        if (::lstat(lock_path.c_str(), &st) == 0)
            if (auto found = unlike_own(st, false); !found.empty())
                return Refused{{win32::access_denied, 0, lock_path, std::move(found)}};
        return Refused{{win32_from_errno(err), err, lock_path, {}}};
    }
    // Checked through the descriptor, so the file judged is the one actually opened, even if the
    // path has changed since.
    if (::fstat(fd.get(), &st) != 0) return Refused{{win32_from_errno(errno), errno, lock_path, {}}};
    if (auto found = unlike_own(st, false); !found.empty())
        return Refused{{win32::access_denied, 0, lock_path, std::move(found)}};
    int rc;
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; only EINTR is
    // retried.
    do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return Refused{{win32::service_already_running, 0, lock_path, {}}};
        return Refused{{win32_from_errno(errno), errno, lock_path, {}}};
    }
    // Returned still open, because closing this descriptor releases the lock.
    return fd;
}

// A function-local static, so every caller shares one host, its handler and its locks.
ServiceHost& systemd_service_host() {
    static SystemdHost host;
    return host;
}

}  // namespace platform::servicemgr

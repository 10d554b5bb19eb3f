/*
 * Identifies the peer of a local socket connection: its uid and pid from the socket, its session
 * number from /proc, and a pidfd that refers to that very process. open_client_process must come
 * first. image_path and open_image then read /proc/<pid>/exe and afterwards ask the pidfd whether
 * the process still lives; a living process keeps its pid, so the link read was its own. File
 * identities are built from stat fields, and a single static instance serves every caller.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/whole_file.h"
#include "platform/identity.h"

#ifndef SO_PEERPIDFD
// Defined only when the system headers lack the option; a kernel without it fails the getsockopt
// below and the pidfd_open path is taken.
#define SO_PEERPIDFD 77
#endif

namespace platform::identity {
namespace {

// A small /proc file whole, with plain reads: every connection, a refused one too, reads two.
std::string read_proc_file(const std::string& path) {
    auto text = base::read_whole_file(path, base::Links::follow);
    // A missing or unreadable file gives empty text, which leading_number turns into no number, so
    // callers need no separate error path.
    return text ? std::move(*text) : std::string();
}

// The decimal number at the start of the text (after blanks); none when there is none.
std::optional<unsigned long long> leading_number(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // An empty or non-digit start gives no number, as does a value past 64 bits. For example "
    // 42\n" gives 42 and "-1" gives none.
    if (ec != std::errc() || p == v.data()) return std::nullopt;
    return n;
}

// The pid a pidfd stands for, from its fdinfo; 0 when it cannot be read or the process is gone.
uint32_t pid_of_pidfd(int pidfd) {
    const std::string info = read_proc_file("/proc/self/fdinfo/" + std::to_string(pidfd));
    constexpr std::string_view key = "\nPid:";
    // Prefixing a newline lets a Pid line at the very start of the file match too. A match index
    // in the prefixed text is also where "Pid:" begins in the unprefixed text.
    const auto at = ("\n" + info).find(key);
    if (at == std::string::npos) return 0;
    // The key length less one is just past "Pid:". For "Pid:\t1234" the tab is skipped and 1234 is
    // read.
    const auto pid = leading_number(std::string_view(info).substr(at + key.size() - 1));
    // None, zero or over 32 bits all give 0, which open_client_process can never match, since it
    // refuses pid 0 first.
    return pid && *pid > 0 && *pid <= 0xFFFFFFFFull ? static_cast<uint32_t>(*pid) : 0;
}

bool still_alive(const ClientProcess& process) {
    // Signal 0 sends nothing. The call succeeds only while the process behind the pidfd exists and
    // may be signalled, and any failure counts as gone.
    return syscall(SYS_pidfd_send_signal, process.pidfd.get(), 0, nullptr, 0) == 0;
}

std::string proc_path(uint32_t pid, std::string_view leaf) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

FileIdentity identity_of(const struct stat& st) {
    // Times become whole nanoseconds: 2 s and 5 ns give 2000000005.
    auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

class LinuxProcessIdentity : public ProcessIdentity {
public:
    PResult<PeerCredentials> peer_credentials(int connection) override {
        ucred cred{};
        socklen_t len = sizeof cred;
        // SO_PEERCRED gives the credentials the peer had when the connection was made.
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
            return fail(win32_from_errno(errno));
        return PeerCredentials{cred.uid, static_cast<uint32_t>(cred.pid)};
    }

    PResult<uint32_t> session_id(uint32_t pid) override {
        const auto id = leading_number(read_proc_file(proc_path(pid, "sessionid")));
        if (!id || *id > 0xFFFFFFFFull) return fail(win32::invalid_handle);
        return static_cast<uint32_t>(*id);
    }

    PResult<ClientProcess> open_client_process(int connection, uint32_t pid) override {
        // A peer in another pid namespace reports pid 0: there is no process to check.
        if (pid == 0) return fail(win32::invalid_parameter);
        int fd = -1;
        socklen_t len = sizeof fd;
        // The pidfd comes from the socket itself, so it is the process the credentials named.
        if (getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) != 0) {
            // Older kernels: a pidfd taken now; the checks below still catch a process that exited.
            fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
            // ESRCH means no process has that pid any more; it is reported like a bad pid.
            if (fd < 0) return fail(errno == ESRCH ? win32::invalid_parameter : win32_from_errno(errno));
        }
        ClientProcess process{pid, lk::UniqueFd(fd)};
        // Owning the fd first closes it on this failing return. A process that has exited reads as
        // 0 and fails here.
        if (pid_of_pidfd(process.pidfd.get()) != pid) return fail(win32::invalid_parameter);
        return process;
    }

    PResult<std::string> image_path(const ClientProcess& process) override {
        std::string buf(4096, '\0');
        const ssize_t n = readlink(proc_path(process.pid, "exe").c_str(), buf.data(), buf.size());
        if (n < 0) return fail(win32_from_errno(errno));
        // readlink adds no terminator and silently cuts a long target. A result that fills the
        // whole buffer may be cut, so it is refused.
        if (static_cast<size_t>(n) == buf.size()) return fail(win32::insufficient_buffer);
        buf.resize(static_cast<size_t>(n));
        // This runs after the read: if the process still lives, the pid was its own throughout and
        // the path belongs to it.
        if (!still_alive(process)) return fail(win32::invalid_parameter);
        return buf;
    }

    IoResult<lk::UniqueFd> open_image(const ClientProcess& process) override {
        lk::UniqueFd fd(open(proc_path(process.pid, "exe").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return lk::unexpected(errno);
        // The same order as image_path: the opened file counts only if the process still lived
        // after the open.
        if (!still_alive(process)) return lk::unexpected(ESRCH);
        return fd;
    }

    IoResult<FileIdentity> image_identity(int image) override {
        struct stat st {};
        if (fstat(image, &st) != 0) return lk::unexpected(errno);
        return identity_of(st);
    }

    IoResult<FileIdentity> file_identity(const std::string& path) override {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return lk::unexpected(errno);
        return identity_of(st);
    }

    IoResult<size_t> read_image(int image, std::span<std::byte> buffer) override {
        for (;;) {
            const ssize_t n = read(image, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<size_t>(n);
            // A read cut short by a signal is retried. 0 means end of file and goes back to the
            // caller.
            if (errno != EINTR) return lk::unexpected(errno);
        }
    }
};

}  // namespace

ProcessIdentity& linux_process_identity() {
    // A function-local static is built once, on the first call, even when several threads call.
    static LinuxProcessIdentity identity;
    return identity;
}

std::string sid_of_uid(uint32_t uid) {
    // For example, uid 1000 gives "S-1-22-1-1000".
    return "S-1-22-1-" + std::to_string(uid);
}

}  // namespace platform::identity

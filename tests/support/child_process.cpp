/*
 * Runs shell commands and starts test programs as children, with their standard streams wired to
 * pipes or files. ChildProcess prepares every path, argument array and descriptor before fork. The
 * child then only joins namespaces, drops to another user and execs. LineReader splits the child's
 * output into lines, polling against one deadline per call. wait bounds the wait with a pidfd,
 * then reaps with waitpid and caches the status.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/pipe.h"

extern char** environ;

namespace test_support {
namespace {

// Milliseconds left for poll; 0 once the deadline has passed, so poll then only checks and returns
// at once.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The pointers borrow WORDS' buffers, so WORDS must outlive the result unchanged; the trailing
// null ends the array as execve requires.
std::vector<char*> pointers(const std::vector<std::string>& words) {
    std::vector<char*> p;
    for (const auto& w : words) p.push_back(const_cast<char*>(w.c_str()));
    p.push_back(nullptr);
    return p;
}

// A program named without a folder is looked up in PATH, as a shell would.
std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    // Each colon-separated entry is tried in order, and an empty one yields "/name": PATH "/a::/b"
    // with name x tries /a/x, /x, then /b/x.
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

// Example: HOME=/root and PATH=/bin plus added PATH=/x gives HOME=/root, PATH=/x; added entries
// always go last. An explicit env replaces everything, added_env included.
std::vector<std::string> environment_of(const Launch& launch) {
    if (launch.env) return *launch.env;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& a : launch.added_env) replaced = replaced || a.substr(0, a.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), launch.added_env.begin(), launch.added_env.end());
    return env;
}

}  // namespace

// Example: it's becomes 'it'\''s': close the quote, an escaped quote, then reopen.
std::string quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int sh(const std::string& command) {
    // std::system gives -1 when it could not start the shell; otherwise a waitpid status.
    const int rc = std::system(command.c_str());
    return rc < 0 ? -1 : exit_code(rc);
}

bool succeeds(const std::string& command) {
    return sh(command + " >/dev/null 2>&1") == 0;
}

namespace {
// If popen fails, the result keeps status -1 and empty output. All output is read before pclose,
// so a child writing more than a pipe holds never blocks.
CommandResult run_popen(const std::string& command) {
    CommandResult r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = status < 0 ? -1 : exit_code(status);
    return r;
}
}  // namespace

std::string sh_out(const std::string& command) {
    return run_popen(command).out;
}

CommandResult shell(const std::string& command) {
    // exec 2>&1 sends the shell's standard error to its standard output for everything after it,
    // so out holds both streams.
    return run_popen("exec 2>&1; " + command);
}

// One read per call: true after data or end of stream (end_ set), false on timeout or poll error.
// EINTR retries against the same deadline.
bool LineReader::fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[65536];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            end_ = true;
        } else {
            buffer_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
}

// The deadline is fixed once, so several partial reads share one limit. A final piece without a
// line feed stays in buffer_ for rest.
std::optional<std::string> LineReader::next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (end_ || fd_ < 0 || !fill(deadline)) return std::nullopt;
    }
}

// On timeout, bytes already read stay buffered for a later call; with no descriptor the buffer is
// returned at once.
std::optional<std::string> LineReader::rest(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!end_ && fd_ >= 0) {
        if (!fill(deadline)) return std::nullopt;
    }
    return std::exchange(buffer_, {});
}

ChildProcess::ChildProcess(const Launch& launch) : stderr_path_(launch.stderr_path) {
    // A write to a child that has ended must fail here, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (launch.argv.empty()) throw std::invalid_argument("a child needs a program");
    // Everything the child needs is made before the fork: the parent may have threads, so the
    // child makes only system calls until it runs the program.
    auto args = launch.argv;
    // A program not found keeps its bare name; execve then fails and the child exits with 127.
    args[0] = program_path(args[0]);
    const auto env = environment_of(launch);
    auto argv = pointers(args);
    auto envp = pointers(env);
    const std::string pipe_target(platform::pipe::vpn_pipe_folder);
    // The mount point must exist for the child's bind mount; mkdir failing because it exists is
    // ignored.
    if (!launch.pipe_folder.empty()) mkdir(pipe_target.c_str(), 0755);
    const auto open_target = [](const std::string& path) {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    };
    int in[2], out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // The child_* descriptors close when the constructor returns, after fork, so the parent holds
    // only its own ends and close_input gives the child end of input.
    in_.reset(in[1]);
    lk::UniqueFd child_in(in[0]), child_out, child_err;
    if (launch.stdout_path.empty()) {
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        out_.reset(out[0]);
        child_out.reset(out[1]);
    } else {
        child_out.reset(open_target(launch.stdout_path));
    }
    if (launch.inherit_stderr) {
        // Duplicated at 3 or above with close-on-exec, so the child gets it as standard error only
        // through dup2.
        child_err.reset(fcntl(2, F_DUPFD_CLOEXEC, 3));
    } else if (launch.stderr_path.empty()) {
        if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        err_.reset(err[0]);
        child_err.reset(err[1]);
    } else {
        child_err.reset(open_target(launch.stderr_path));
    }
    if (!child_out || !child_err) throw std::runtime_error("cannot open a child's output file");
    const uid_t uid = launch.uid;
    const int netns = launch.netns;
    const char* folder = launch.pipe_folder.empty() ? nullptr : launch.pipe_folder.c_str();
    pid_ = fork();
    // Each failing step exits with its own code (126 setns, 124 mounts, 125 user, 127 exec), so a
    // test can tell which step failed.
    if (pid_ == 0) {
        dup2(child_in.get(), 0);
        dup2(child_out.get(), 1);
        dup2(child_err.get(), 2);
        if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(126);
        // Making every mount private first keeps the bind mount from reaching the parent's mount
        // namespace.
        if (folder &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(folder, pipe_target.c_str(), nullptr, MS_BIND, nullptr) != 0))
            _exit(124);
        // Groups and gid change before uid, because after setresuid to a non-root user the process
        // may no longer change them.
        if (uid != 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(125);
        // An ignored signal stays ignored across exec; the program must cope on its own.
        ::signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // If pidfd_open fails, pidfd_ stays empty and wait blocks in waitpid with no limit.
    pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    // With standard output in a file, out_ is empty and the reader's calls return nothing at once.
    lines_ = LineReader(out_.get());
}

// Killed and reaped, so the test leaves no process and no zombie behind.
ChildProcess::~ChildProcess() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// EINTR is retried; a write to a child that closed its input fails instead of killing the test,
// because SIGPIPE is ignored.
bool ChildProcess::write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(in_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The reader gets no descriptor, so later read_line calls return nothing instead of reading a
// closed one.
void ChildProcess::close_output() {
    out_.reset();
    lines_ = LineReader();
}

// From a pipe this blocks until every holder of the write end has closed it.
std::string ChildProcess::error_output() {
    if (!stderr_path_.empty()) {
        std::ifstream in(stderr_path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string all;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(err_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return all;
        all.append(buf, static_cast<size_t>(n));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    // A recorded status is returned again on each later call.
    if (status_ || pid_ <= 0) return status_;
    if (pidfd_) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            // The pidfd becomes readable when the child ends, so the waitpid below then returns at
            // once.
            const int r = poll(&p, 1, remaining_ms(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            break;
        }
    }
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    status_ = st;
    return status_;
}

// Once wait has recorded a status, no signal is sent, so a reaped pid reused by another process is
// not hit.
void ChildProcess::signal(int sig) {
    if (running()) kill(pid_, sig);
}

}  // namespace test_support

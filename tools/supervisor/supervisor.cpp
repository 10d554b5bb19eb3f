// larkspire_supervisor: plays the service manager for tests and the demo.
//
//   larkspire_supervisor [--netns PATH] -- PROGRAM [ARGS...]
//
// Starts PROGRAM with NOTIFY_SOCKET set (inside the network namespace PATH when given) and
// reports on standard output, one line each: "READY" and "STOPPING" when the program says so,
// then "EXIT <code>" or "SIGNAL <n>" when it ends; the supervisor exits with the same code.
// Lines on standard input: "stop" sends SIGTERM, "shutdown" SIGINT, "hup" SIGHUP; the end of
// standard input sends SIGTERM once.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int usage() {
    std::fputs("usage: larkspire_supervisor [--netns PATH] -- PROGRAM [ARGS...]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string netns;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--netns" && i + 1 < argc) {
            netns = argv[++i];
        } else if (a == "--") {
            ++i;
            break;
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();

    char dir_template[] = "/tmp/lk-supervisor-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 1;
    const std::string dir = dir_template;
    const std::string notify_path = dir + "/notify";
    int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, notify_path.c_str(), sizeof addr.sun_path - 1);
    if (notify < 0 || bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("notify socket");
        std::filesystem::remove_all(dir);
        return 1;
    }

    const pid_t child = fork();
    if (child == 0) {
        if (!netns.empty()) {
            int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                std::perror("setns");
                _exit(127);
            }
        }
        setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
        execv(argv[i], argv + i);
        std::perror("exec");
        _exit(127);
    }
    if (child < 0) return 1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));

    bool input_open = true;
    std::string pending;
    int status = 0;
    for (;;) {
        std::vector<pollfd> p = {{notify, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (input_open) p.push_back({0, POLLIN, 0});
        if (poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents & POLLIN) {
            char buf[4096];
            const ssize_t n = recv(notify, buf, sizeof buf, 0);
            if (n > 0) {
                const std::string msg(buf, static_cast<size_t>(n));
                // One datagram may carry several assignments, one per line.
                size_t start = 0;
                while (start < msg.size()) {
                    size_t nl = msg.find('\n', start);
                    const std::string field =
                        msg.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                    if (field == "READY=1") say("READY");
                    if (field == "STOPPING=1") say("STOPPING");
                    if (nl == std::string::npos) break;
                    start = nl + 1;
                }
            }
        }
        if (p.size() > 2 && (p[2].revents & (POLLIN | POLLHUP))) {
            char buf[256];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                input_open = false;
                kill(child, SIGTERM);
            } else {
                pending.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    const std::string cmd = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    if (cmd == "stop") kill(child, SIGTERM);
                    if (cmd == "shutdown") kill(child, SIGINT);
                    if (cmd == "hup") kill(child, SIGHUP);
                }
            }
        }
        if (p[1].revents & POLLIN) {
            // Datagrams sent just before the end are still reported.
            char buf[4096];
            ssize_t n;
            while ((n = recv(notify, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                const std::string msg(buf, static_cast<size_t>(n));
                if (msg.find("STOPPING=1") != std::string::npos) say("STOPPING");
            }
            waitpid(child, &status, 0);
            break;
        }
    }
    close(notify);
    std::filesystem::remove_all(dir);
    if (WIFSIGNALED(status)) {
        say("SIGNAL " + std::to_string(WTERMSIG(status)));
        return 128 + WTERMSIG(status);
    }
    say("EXIT " + std::to_string(WEXITSTATUS(status)));
    return WEXITSTATUS(status);
}

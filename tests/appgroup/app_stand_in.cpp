// Plays the desktop app in the app-group tests. Like the app it first forks the program launcher,
// then starts a child of its own (the "bridge", which waits until the stand-in ends), prints the
// child's pid, then answers one command per line:
//   connect A.B.C.D PORT   -> "ok", or "errno N" when the TCP connect fails
//   launch A.B.C.D PORT    -> "started", then the program it started through the launcher (this
//                             one again, as a stand-in for the browser) connects and writes
//                             "launched CGROUP RESULT" on the same output (the two lines in
//                             either order)
//   fork A.B.C.D PORT      -> the same, from a child the stand-in forks itself
//   hold A.B.C.D PORT      -> "holding PID": a child the stand-in forks that stays; each "poke"
//                             makes it connect and write "held CGROUP RESULT"
//   linger A.B.C.D PORT    -> "lingering PID": a child the stand-in forks that outlives it; each
//                             SIGUSR1 to it makes it send one UDP datagram and write
//                             "lingered CGROUP RESULT" ("ok" or "errno N")
//   exit                   -> "exiting", then the stand-in ends at once and leaves its children
//                             as they are (its parent may reap it late: a zombie)
//   keep tcp|udp           -> "kept": a socket made now, used later by the next two
//   kept_connect A.B.C.D PORT -> a kept TCP socket connects: "ok" or "errno N"
//   kept_query A.B.C.D PORT   -> the kept UDP socket sends a DNS query: "ok" once an answer
//                             came, "errno N" when the send failed, "timeout"
//   open A.B.C.D PORT      -> a TCP connection made now and kept: "ok" or "errno N"
//   send N                 -> N one-byte writes on it, none waiting: "sent"
//   ask LINE               -> with a real bridge as the child: LINE to it, its answer line back
// At the end of its input it ends the children and exits.
// Started as "app_stand_in --connect A.B.C.D PORT" it is that launched program. With
// LK_STAND_IN_BRIDGE_UID set, the child runs as that user; with LK_STAND_IN_BRIDGE set, the child
// is that program (the installed bridge), its standard streams piped to the stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/launcher.h"

namespace {

std::string connect_to(const std::string& address, int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "errno " + std::to_string(errno);
    // A guard against a dropped packet only: a refusal comes back at once.
    timeval limit{5, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        close(s);
        return "errno " + std::to_string(EINVAL);
    }
    const int rc = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const int err = errno;
    close(s);
    return rc == 0 ? "ok" : "errno " + std::to_string(err);
}

std::optional<sockaddr_in> address_of(const std::string& address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return std::nullopt;
    return to;
}

std::string kept_connect(int s, const std::string& address, int port) {
    const auto to = address_of(address, port);
    if (!to) return "errno " + std::to_string(EINVAL);
    timeval limit{5, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int rc = connect(s, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
    const int err = errno;
    close(s);
    return rc == 0 ? "ok" : "errno " + std::to_string(err);
}

// A query for "lab." of type A; any answer counts.
std::string kept_query(int s, const std::string& address, int port) {
    const auto to = address_of(address, port);
    if (!to) return "errno " + std::to_string(EINVAL);
    const unsigned char query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'l', 'a', 'b', 0, 0, 1, 0, 1};
    if (sendto(s, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) < 0)
        return "errno " + std::to_string(errno);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return "timeout";
    unsigned char answer[512];
    return recv(s, answer, sizeof answer, 0) > 0 ? "ok" : "errno " + std::to_string(errno);
}

std::string send_datagram(const std::string& address, int port) {
    const auto to = address_of(address, port);
    if (!to) return "errno " + std::to_string(EINVAL);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "errno " + std::to_string(errno);
    const int rc = static_cast<int>(sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to));
    const int err = errno;
    close(s);
    return rc == 1 ? "ok" : "errno " + std::to_string(err);
}

std::string own_cgroup() {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--connect") {
        const std::string result = connect_to(argv[2], std::stoi(argv[3]));
        std::cout << "launched " << own_cgroup() << " " << result << std::endl;
        return 0;
    }
    const auto programs = launcher::Launcher::start();
    if (!programs) return 1;
    if (!launcher::refuse_tracing()) return 1;
    const char* bridge = getenv("LK_STAND_IN_BRIDGE");
    int hold[2], ready[2], answers[2];
    if (pipe(hold) != 0 || pipe(ready) != 0 || pipe(answers) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(hold[1]);
        close(ready[0]);
        close(answers[0]);
        // A bridge of another user than its app, when the test asks for one.
        const char* uid = getenv("LK_STAND_IN_BRIDGE_UID");
        if (uid && setuid(static_cast<uid_t>(std::stoul(uid))) != 0) _exit(1);
        close(ready[1]);
        if (bridge) {
            if (dup2(hold[0], 0) < 0 || dup2(answers[1], 1) < 0) _exit(1);
            execl(bridge, bridge, static_cast<char*>(nullptr));
            _exit(127);
        }
        char c;
        while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(hold[0]);
    close(ready[1]);
    close(answers[1]);
    // The child is as the test wants it before its pid is told.
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    std::cout << child << std::endl;
    FILE* from_bridge = fdopen(answers[0], "r");
    pid_t held = -1;
    std::vector<pid_t> all_held;  // they keep the launcher's socket open: ended before it is
    std::vector<int> kept_tcp;
    int kept_udp = -1;
    int open_flow = -1;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string verb, address;
        int port = 0;
        words >> verb;
        if (verb == "ask") {
            const std::string request = line.substr(4) + "\n";
            char answer[65536];
            if (write(hold[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
                !fgets(answer, sizeof answer, from_bridge)) {
                std::cout << "no answer" << std::endl;
            } else {
                std::cout << answer << std::flush;
            }
            continue;
        }
        if (verb == "keep") {
            std::string kind;
            words >> kind;
            if (kind == "udp") {
                kept_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            } else {
                for (int i = 0; i < 4; ++i)
                    kept_tcp.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            }
            std::cout << "kept" << std::endl;
            continue;
        }
        if (verb == "send") {
            int count = 0;
            words >> count;
            for (int i = 0; i < count; ++i) (void)!send(open_flow, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            std::cout << "sent" << std::endl;
            continue;
        }
        if (verb == "exit") {
            std::cout << "exiting" << std::endl;
            _exit(0);
        }
        if (verb == "poke") {
            if (held > 0) kill(held, SIGUSR1);
            continue;  // the held child answers
        }
        words >> address >> port;
        if (verb == "connect") {
            std::cout << connect_to(address, port) << std::endl;
        } else if (verb == "kept_connect") {
            if (kept_tcp.empty()) {
                std::cout << "none kept" << std::endl;
                continue;
            }
            std::cout << kept_connect(kept_tcp.back(), address, port) << std::endl;
            kept_tcp.pop_back();
        } else if (verb == "open") {
            if (open_flow >= 0) close(open_flow);
            open_flow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(open_flow, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const auto to = address_of(address, port);
            timeval limit{5, 0};
            setsockopt(open_flow, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            const int rc = to ? connect(open_flow, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) : -1;
            std::cout << (rc == 0 ? "ok" : "errno " + std::to_string(to ? errno : EINVAL)) << std::endl;
        } else if (verb == "kept_query") {
            std::cout << kept_query(kept_udp, address, port) << std::endl;
        } else if (verb == "hold") {
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            sigprocmask(SIG_BLOCK, &usr1, nullptr);
            held = fork();
            if (held == 0) {
                close(hold[1]);  // the child's end of input is the stand-in's alone
                // Stays, wherever it is moved, until the stand-in ends.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (int sig = 0; sigwait(&usr1, &sig) == 0;)
                    std::cout << "held " << own_cgroup() << " " << connect_to(address, port) << std::endl;
                _exit(0);
            }
            sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
            if (held > 0) all_held.push_back(held);
            std::cout << (held > 0 ? "holding " + std::to_string(held) : "errno " + std::to_string(errno))
                      << std::endl;
        } else if (verb == "linger") {
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            sigprocmask(SIG_BLOCK, &usr1, nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                close(hold[1]);
                for (int sig = 0; sigwait(&usr1, &sig) == 0;)
                    std::cout << "lingered " << own_cgroup() << " " << send_datagram(address, port) << std::endl;
                _exit(0);
            }
            sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
            std::cout << (pid > 0 ? "lingering " + std::to_string(pid) : "errno " + std::to_string(errno))
                      << std::endl;
        } else if (verb == "fork") {
            // What the app did before it had a launcher: its own child inherits its cgroup.
            const pid_t pid = fork();
            if (pid == 0) {
                std::cout << "launched " << own_cgroup() << " " << connect_to(address, port) << std::endl;
                _exit(0);
            }
            std::cout << (pid > 0 ? "started" : "errno " + std::to_string(errno)) << std::endl;
            while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        } else if (verb == "launch") {
            const pid_t pid = programs->run({"/proc/self/exe", "--connect", address, std::to_string(port)});
            std::cout << (pid > 0 ? "started" : "errno " + std::to_string(-pid)) << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    close(hold[1]);  // the child sees the end and exits
    for (const pid_t pid : all_held) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

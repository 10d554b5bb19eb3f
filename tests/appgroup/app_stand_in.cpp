// Plays the desktop app in the app-group tests. Like the app it first forks the program launcher,
// then starts a child of its own (the "bridge", which waits until the stand-in ends), prints the
// child's pid, then answers one command per line:
//   connect A.B.C.D PORT   -> "ok", or "errno N" when the TCP connect fails
//   launch A.B.C.D PORT    -> "started", then the program it started through the launcher (this
//                             one again, as a stand-in for the browser) connects and writes
//                             "launched CGROUP RESULT" on the same output (the two lines in
//                             either order)
//   fork A.B.C.D PORT      -> the same, from a child the stand-in forks itself
// At the end of its input it ends the child and exits.
// Started as "app_stand_in --connect A.B.C.D PORT" it is that launched program. With
// LK_STAND_IN_BRIDGE_UID set, the child runs as that user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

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
    int hold[2], ready[2];
    if (pipe(hold) != 0 || pipe(ready) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(hold[1]);
        close(ready[0]);
        // A bridge of another user than its app, when the test asks for one.
        const char* uid = getenv("LK_STAND_IN_BRIDGE_UID");
        if (uid && setuid(static_cast<uid_t>(std::stoul(uid))) != 0) _exit(1);
        close(ready[1]);
        char c;
        while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(hold[0]);
    close(ready[1]);
    // The child is as the test wants it before its pid is told.
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    std::cout << child << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string verb, address;
        int port = 0;
        if (words >> verb >> address >> port && verb == "connect") {
            std::cout << connect_to(address, port) << std::endl;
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
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

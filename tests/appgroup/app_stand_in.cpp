// Plays the desktop app in the app-group tests. It starts a child of its own (the "bridge", which
// waits until the stand-in ends), prints the child's pid, then answers one command per line:
//   connect A.B.C.D PORT   -> "ok", or "errno N" when the TCP connect fails
// At the end of its input it ends the child and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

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

}  // namespace

int main() {
    int hold[2];
    if (pipe(hold) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(hold[1]);
        char c;
        while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(hold[0]);
    std::cout << child << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string verb, address;
        int port = 0;
        if (words >> verb >> address >> port && verb == "connect") {
            std::cout << connect_to(address, port) << std::endl;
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

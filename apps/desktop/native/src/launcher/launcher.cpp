#include "launcher/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

extern char** environ;

namespace launcher {
namespace {

// One request: the arguments, each ended by a NUL, in one datagram; one answer: an int32.
constexpr size_t max_request = 64 * 1024;

pid_t spawn(char* request, size_t size) {
    if (size == 0 || request[size - 1] != '\0' || request[0] == '\0') return -EINVAL;
    std::vector<char*> argv;
    for (size_t at = 0; at < size; at += std::strlen(request + at) + 1) argv.push_back(request + at);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A session of its own: it outlives the app, as a browser or an installer should.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return rc == 0 ? pid : -rc;
}

[[noreturn]] void serve(int socket) {
    // The started programs are reaped by the system; the app's own signals are not ours.
    signal(SIGCHLD, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    std::vector<char> request(max_request);
    for (;;) {
        const ssize_t n = recv(socket, request.data(), request.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);  // the app is gone
        const int32_t answer = spawn(request.data(), static_cast<size_t>(n));
        while (send(socket, &answer, sizeof answer, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

bool refuse_tracing() {
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

std::unique_ptr<Launcher> Launcher::start() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        return nullptr;
    }
    if (pid == 0) {
        close(pair[0]);
        // It must not read what is meant for the app.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) dup3(null, STDIN_FILENO, 0);
        serve(pair[1]);
    }
    close(pair[1]);
    return std::unique_ptr<Launcher>(new Launcher(pid, pair[0]));
}

Launcher::~Launcher() {
    close(socket_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

pid_t Launcher::run(const std::vector<std::string>& argv) {
    std::string request;
    for (const std::string& a : argv) {
        if (a.find('\0') != std::string::npos) return -EINVAL;
        request += a;
        request += '\0';
    }
    if (argv.empty() || argv.front().empty() || request.size() > max_request) return -EINVAL;
    ssize_t n;
    do n = send(socket_, request.data(), request.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(request.size())) return -EPIPE;
    int32_t answer = 0;
    do n = recv(socket_, &answer, sizeof answer, 0);
    while (n < 0 && errno == EINTR);
    return n == sizeof answer ? answer : -EPIPE;
}

}  // namespace launcher

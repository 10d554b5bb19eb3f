// A pipe client that is not the bridge, for the bad-input tests. Prints one line: "ANSWER <body>"
// when the service answered, "CLOSED <code>" when the connection ended without an answer, or
// "UNAVAILABLE <code>" when no connection came about.
//   e2e_raw_client health | short-header | huge-header | bad-json | bad-version | random N SEED | gone
// `gone`: the connecting process ends before the request is written; a child that kept the
// connection writes it, as if the pid now belonged to another process.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/pipe.h"
#include "ipc/frame.h"

namespace {

const std::string health = R"({"version":1,"id":7,"command":"health"})";

int answer(int fd) {
    auto body = ipc::read_frame(fd);
    if (body) {
        std::printf("ANSWER %s\n", body->c_str());
    } else {
        std::printf("CLOSED %s\n", body.error().code.spelling().c_str());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    auto client = platform::pipe::make_linux_pipe_client();
    auto waited = client->wait(platform::pipe::vpn_pipe_name, platform::pipe::default_wait_limit);
    if (!waited) {
        std::printf("UNAVAILABLE %u\n", waited.error().code);
        return 0;
    }
    auto fd = client->open(std::move(*waited));
    if (!fd) {
        std::printf("UNAVAILABLE %u\n", fd.error().code);
        return 0;
    }
    const int s = fd->get();
    if (mode == "health") {
        (void)ipc::write_frame(s, health);
    } else if (mode == "short-header") {
        (void)ipc::write_all(s, std::string_view("\x05\x00", 2));
        shutdown(s, SHUT_WR);
    } else if (mode == "huge-header") {
        (void)ipc::write_all(s, std::string_view("\xff\xff\xff\xff", 4));
    } else if (mode == "bad-json") {
        (void)ipc::write_frame(s, R"({"version":1,"id":7,"command":)");
    } else if (mode == "bad-version") {
        (void)ipc::write_frame(s, R"({"version":2,"id":7,"command":"health"})");
    } else if (mode == "random" && argc == 4) {
        std::mt19937 gen(static_cast<unsigned>(std::atoi(argv[3])));
        std::string bytes(static_cast<size_t>(std::atoi(argv[2])), '\0');
        for (auto& b : bytes) b = static_cast<char>(gen());
        (void)ipc::write_all(s, bytes);
        shutdown(s, SHUT_WR);
    } else if (mode == "gone") {
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child > 0) _exit(0);  // the process the service sees as its client
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
        pollfd p{pidfd, POLLIN, 0};
        while (pidfd >= 0 && poll(&p, 1, -1) < 0) {
        }
        (void)ipc::write_frame(s, health);
    } else {
        return 2;
    }
    return answer(s);
}

// A pipe client for the service tests, installed as the bridge (or run from elsewhere).
//   test_client send LIMIT_MS BODY     one frame, prints "RESPONSE <body>" or "ERROR <code>"
//   test_client oversize LIMIT_MS      a header announcing 2,000,000 bytes, then waits for the end
//   test_client garbage LIMIT_MS       two bytes and the end of the request side
//   test_client trickle LIMIT_MS       a request of 40 bytes, one byte every 200 ms
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "ipc/frame.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    auto client = platform::pipe::make_linux_pipe_client();
    auto waited = client->wait(platform::pipe::vpn_pipe_name, std::chrono::milliseconds(std::atol(argv[2])));
    if (!waited) {
        std::printf("ERROR wait %u\n", waited.error().code);
        return 0;
    }
    auto fd = client->open(std::move(*waited));
    if (!fd) {
        std::printf("ERROR open %u\n", fd.error().code);
        return 0;
    }
    if (mode == "send" && argc >= 4) {
        if (auto r = ipc::write_frame(fd->get(), argv[3]); !r) {
            std::printf("ERROR %s\n", r.error().code.spelling().c_str());
            return 0;
        }
    } else if (mode == "oversize") {
        const unsigned char header[4] = {0x80, 0x84, 0x1E, 0x00};  // 2,000,000
        (void)ipc::write_all(fd->get(), std::string_view(reinterpret_cast<const char*>(header), 4));
    } else if (mode == "trickle") {
        const std::string frame = std::string("\x28\0\0\0", 4) + std::string(40, 'x');
        for (char c : frame) {
            if (!ipc::write_all(fd->get(), std::string_view(&c, 1))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    } else if (mode == "garbage") {
        (void)ipc::write_all(fd->get(), "\x07\x00");
        shutdown(fd->get(), SHUT_WR);
    } else {
        return 2;
    }
    auto body = ipc::read_frame(fd->get());
    if (!body) {
        std::printf("ERROR %s\n", body.error().code.spelling().c_str());
        return 0;
    }
    std::printf("RESPONSE %s\n", body->c_str());
    return 0;
}

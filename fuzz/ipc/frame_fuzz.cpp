// A byte stream holding any bytes: frames are read until the stream fails, and each frame read
// is within the limit and exactly what the stream held.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ipc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const int fd = memfd_create("frame-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::lseek(fd, 0, SEEK_SET);
    std::size_t offset = 0;
    for (;;) {
        const auto frame = ipc::read_frame(fd);
        if (!frame) {
            const auto& code = frame.error().code;
            if (code != errors::Code::pipe_closed_early && code != errors::Code::frame_too_large)
                std::abort();
            break;
        }
        if (frame->size() > ipc::max_frame_body) std::abort();
        if (std::string_view(reinterpret_cast<const char*>(data) + offset + 4, frame->size()) != *frame) {
            std::abort();
        }
        offset += 4 + frame->size();
    }
    ipc::close_pipe_handle(fd);
    return 0;
}

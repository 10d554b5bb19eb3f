/*
 * Opens PATH read-only and close-on-exec, adding O_NOFOLLOW when links are refused, then reads
 * 4096-byte chunks until end of file. A failure keeps errno and says whether the open or a read
 * failed.
 */
#include "base/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lk/unique_fd.h"

namespace base {

lk::Expected<std::string, ReadFailure> read_whole_file(const std::string& path, Links links) {
    lk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0)));
    if (!fd) return lk::unexpected(ReadFailure{errno, false});
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried; the bytes already read stay in OUT.
            if (errno == EINTR) continue;
            return lk::unexpected(ReadFailure{errno, true});
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace base

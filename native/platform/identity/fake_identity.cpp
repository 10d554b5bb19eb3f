/*
 * Each call first asks faults for its own Call entry; a nonzero code fails the call, as a PResult
 * error for the layer's calls or as an errno for the I/O calls. Otherwise it returns the tester's
 * fields. open_image records the new descriptor at offset 0, and read_image then serves image
 * bytes from that descriptor's own offset.
 */
#include "platform/fake_identity.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace platform::identity {

PResult<PeerCredentials> FakeProcessIdentity::peer_credentials(int connection) {
    if (auto code = faults.next(Call::peer_credentials)) return platform::fail(code);
    // A set credentials_of takes precedence over the fixed credentials.
    return credentials_of ? credentials_of(connection) : credentials;
}

PResult<uint32_t> FakeProcessIdentity::session_id(uint32_t) {
    if (auto code = faults.next(Call::session_id)) return platform::fail(code);
    return session;
}

PResult<ClientProcess> FakeProcessIdentity::open_client_process(int, uint32_t pid) {
    if (auto code = faults.next(Call::open_client_process)) return platform::fail(code);
    // The pidfd is an open /dev/null descriptor, so the ClientProcess owns a real descriptor.
    return ClientProcess{pid, lk::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC))};
}

PResult<std::string> FakeProcessIdentity::image_path(const ClientProcess&) {
    if (auto code = faults.next(Call::image_path)) return platform::fail(code);
    return path;
}

IoResult<lk::UniqueFd> FakeProcessIdentity::open_image(const ClientProcess&) {
    if (auto code = faults.next(Call::open_image)) return lk::unexpected(static_cast<int>(code));
    lk::UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::lock_guard lock(mutex_);
    offsets_[fd.get()] = 0;
    return fd;
}

IoResult<FileIdentity> FakeProcessIdentity::image_identity(int) {
    if (auto code = faults.next(Call::image_identity)) return lk::unexpected(static_cast<int>(code));
    // Both identities default to the same value, so same_file holds unless a test sets one of
    // them.
    return image_file.value_or(default_file());
}

IoResult<FileIdentity> FakeProcessIdentity::file_identity(const std::string&) {
    if (auto code = faults.next(Call::file_identity)) return lk::unexpected(static_cast<int>(code));
    return installed_file.value_or(default_file());
}

IoResult<size_t> FakeProcessIdentity::read_image(int image_fd, std::span<std::byte> buffer) {
    if (auto code = faults.next(Call::read_image)) return lk::unexpected(static_cast<int>(code));
    std::lock_guard lock(mutex_);
    // An fd that was never opened here gets offset 0 from the map.
    size_t& offset = offsets_[image_fd];
    // For the 12-byte "bridge image" and an 8-byte buffer, the reads return 8, then 4, then 0 at
    // the end.
    const size_t n = std::min(buffer.size(), image.size() - offset);
    std::memcpy(buffer.data(), image.data() + offset, n);
    offset += n;
    // A total over all descriptors, updated under the lock.
    bytes_read += n;
    return n;
}

}  // namespace platform::identity

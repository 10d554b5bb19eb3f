#pragma once
// Who is on the other end of a pipe connection. SO_PEERCRED gives the user and process that
// connected; a pidfd taken for that process shows whether it is still the same one after its
// /proc entries were read, so a process that exits and whose pid is reused is not mistaken for
// the client.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/win_error.h"
#include "lk/expected.h"
#include "lk/unique_fd.h"

namespace platform::identity {

struct PeerCredentials {
    uint32_t uid = 0;
    uint32_t pid = 0;
};

// The client process, pinned by a pidfd.
struct ClientProcess {
    uint32_t pid = 0;
    lk::UniqueFd pidfd;
};

// Which file an image is: a file with another device or inode, or another size, is another file
// whatever its name; the two times tell a file changed in place.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;

    bool same_file(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size;
    }
    bool operator==(const FileIdentity&) const = default;
};

// An I/O failure with its errno, for the messages that carry the I/O text.
template <class T>
using IoResult = lk::Expected<T, int>;

class ProcessIdentity {
public:
    virtual ~ProcessIdentity() = default;
    // The user and process id the client connected with.
    virtual PResult<PeerCredentials> peer_credentials(int connection) = 0;
    // The login session of the process (its audit session id).
    virtual PResult<uint32_t> session_id(uint32_t pid) = 0;
    // A pidfd for the process that connected (the process id of `pid` checked against it).
    virtual PResult<ClientProcess> open_client_process(int connection, uint32_t pid) = 0;
    // The full path of the process's image; fails when the process is no longer the pinned one.
    virtual PResult<std::string> image_path(const ClientProcess& process) = 0;
    // The image file itself, opened through the process's own link, so it is the file the
    // process runs even if the path was replaced meanwhile.
    virtual IoResult<lk::UniqueFd> open_image(const ClientProcess& process) = 0;
    // The identity of an opened image.
    virtual IoResult<FileIdentity> image_identity(int image) = 0;
    // The identity of the file a path names (links followed, as the system runs it).
    virtual IoResult<FileIdentity> file_identity(const std::string& path) = 0;
    // Reads up to buffer.size() bytes; 0 at the end.
    virtual IoResult<size_t> read_image(int image, std::span<std::byte> buffer) = 0;
};

ProcessIdentity& linux_process_identity();

// The SID text of a Unix user: S-1-22-1-<uid>, as Samba and Windows name Unix users.
std::string sid_of_uid(uint32_t uid);

}  // namespace platform::identity

#pragma once
// Who the pipe client is, and whether it is the installed bridge.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/identity.h"
#include "errors/service_error.h"

namespace identity {

using Sha256 = std::array<uint8_t, 32>;

// The one accepted client image and its digest from the install manifest.
struct AcceptedClient {
    std::string path;
    Sha256 sha256{};
};

struct ClientIdentity {
    std::string sid;
    std::string image_path;
    Sha256 image_sha256{};
    uint32_t session_id = 0;
    uint32_t process_id = 0;
    // Whether the image is the installed file itself; only that file is hashed.
    bool image_is_installed = false;
};

// The installed file's digest as last computed, kept while the file's identity and times stay.
struct ImageDigestCache {
    std::optional<platform::identity::FileIdentity> file;
    Sha256 digest{};
};

// The identity of the process on the other end of a connected pipe. Its image is hashed only when
// it is the accepted file (same device, inode and size), so any other file, however large, costs
// nothing to refuse; the hash reads at most the file's size.
ipc::Result<ClientIdentity> identify_client(int connection, platform::identity::ProcessIdentity& os,
                                            const AcceptedClient& accepted, ImageDigestCache& cache);

// The identity back unchanged when it names the accepted image, is that file and has the accepted
// digest.
ipc::Result<ClientIdentity> verify_client(const AcceptedClient& accepted, ClientIdentity identity);

// Equal byte lengths, ASCII letters equal in either case, every other byte exactly equal.
bool same_path_ignoring_ascii_case(std::string_view a, std::string_view b);

ipc::ServiceError identity_os_error(errors::Code code, uint32_t win32_error);

}  // namespace identity

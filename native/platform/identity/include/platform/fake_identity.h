#pragma once
// A client of the tester's choosing: fixed credentials, session, path and image bytes, and any
// call made to fail with a given error.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fault_plan.h"
#include "platform/identity.h"

namespace platform::identity {

enum class Call {
    peer_credentials,
    session_id,
    open_client_process,
    image_path,
    open_image,
    image_identity,
    file_identity,
    read_image
};

class FakeProcessIdentity : public ProcessIdentity {
public:
    PeerCredentials credentials{1000, 4242};
    // Credentials per connection (the server's end), when a test gives its clients different users.
    std::function<PeerCredentials(int connection)> credentials_of;
    uint32_t session = 2;
    std::string path = "/opt/larkspire/larkspire_desktop_core";
    std::string image = "bridge image";
    // The client's image file and the installed file; by default the same file with the image's
    // size. Bytes read by read_image are counted; each opened image is read from its start, also
    // while others are read on other threads.
    std::optional<FileIdentity> image_file;
    std::optional<FileIdentity> installed_file;
    size_t bytes_read = 0;

    // Windows error for the layer's calls, errno for the I/O calls.
    FaultPlan<Call> faults;

    PResult<PeerCredentials> peer_credentials(int connection) override;
    PResult<uint32_t> session_id(uint32_t pid) override;
    PResult<ClientProcess> open_client_process(int connection, uint32_t pid) override;
    PResult<std::string> image_path(const ClientProcess& process) override;
    IoResult<lk::UniqueFd> open_image(const ClientProcess& process) override;
    IoResult<FileIdentity> image_identity(int image) override;
    IoResult<FileIdentity> file_identity(const std::string& path) override;
    IoResult<size_t> read_image(int image, std::span<std::byte> buffer) override;

private:
    FileIdentity default_file() const { return FileIdentity{1, 100, image.size(), 7, 7}; }
    std::mutex mutex_;
    std::map<int, size_t> offsets_;
};

}  // namespace platform::identity

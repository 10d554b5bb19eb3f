/*
 * Identifies the process on the other end of a connection: its SID, session, process id and image
 * path from the OS. When the running image is the same file as the accepted install, it also
 * computes that file's SHA-256 with OpenSSL. A cache of the last file identity and digest spares
 * rehashing a file that has not changed. verify_client then requires the path to match, ignoring
 * ASCII case, and the digest to equal the accepted one.
 */
#include "identity/client_identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "errors/error_texts.h"

using errors::Code;
using errors::Known;

namespace identity {
namespace {

// The image is read 64 KiB at a time. Traced with size 150000: reads of 65536, 65536 and 18928
// bytes.
constexpr size_t hash_chunk = 65536;

struct DigestCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

ipc::Result<Sha256> hash_image(platform::identity::ProcessIdentity& os, int image, uint64_t size) {
    std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
    // Failing to create or initialise the digest context is reported as an ENOMEM I/O error.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return ipc::fail(errors::io(Code::client_hash_read_failed, ENOMEM));
    std::vector<std::byte> buf(hash_chunk);
    uint64_t left = size;
    while (left > 0) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        auto n = os.read_image(image, std::span(buf.data(), want));
        if (!n) return ipc::fail(errors::io(Code::client_hash_read_failed, n.error()));
        // A zero-byte read ends the loop early, so the digest covers only the bytes read before
        // it.
        if (*n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), *n);
        left -= *n;
    }
    Sha256 digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return digest;
}

}  // namespace

ipc::ServiceError identity_os_error(Code code, uint32_t win32_error) {
    return errors::system(code, win32_error);
}

ipc::Result<ClientIdentity> identify_client(int connection, platform::identity::ProcessIdentity& os,
                                            const AcceptedClient& accepted, ImageDigestCache& cache) {
    auto cred = os.peer_credentials(connection);
    if (!cred) return ipc::fail(identity_os_error(Code::impersonation_failed, cred.error().code));
    ClientIdentity id;
    id.sid = platform::identity::sid_of_uid(cred->uid);
    auto session = os.session_id(cred->pid);
    if (!session) return ipc::fail(identity_os_error(Code::client_session_failed, session.error().code));
    id.session_id = *session;
    // A zero pid is refused with the invalid-parameter number, reported as if the OS had returned
    // it.
    if (cred->pid == 0)
        return ipc::fail(identity_os_error(Code::client_pid_failed, platform::win32::invalid_parameter));
    id.process_id = cred->pid;
    auto process = os.open_client_process(connection, cred->pid);
    if (!process) return ipc::fail(identity_os_error(Code::client_process_failed, process.error().code));
    auto path = os.image_path(*process);
    if (!path) return ipc::fail(identity_os_error(Code::client_path_failed, path.error().code));
    id.image_path = std::move(*path);

    // Hashed from the file the process runs, read as the service, whatever the client may read.
    auto image = os.open_image(*process);
    if (!image) return ipc::fail(errors::io(Code::client_hash_open_failed, image.error()));
    auto file = os.image_identity(image->get());
    if (!file) return ipc::fail(errors::io(Code::client_hash_open_failed, file.error()));
    auto installed = os.file_identity(accepted.path);
    // No installed file: no image can be it.
    if (!installed || !file->same_file(*installed)) return id;
    id.image_is_installed = true;
    // When the file identity equals the cached one, the stored digest is reused without reading
    // the image.
    if (cache.file && *cache.file == *file) {
        id.image_sha256 = cache.digest;
        return id;
    }
    auto digest = hash_image(os, image->get(), file->size);
    if (!digest) return ipc::fail(std::move(digest).error());
    id.image_sha256 = *digest;
    // The cache is replaced only after a successful hash, so a failed read keeps the previous
    // entry.
    cache = ImageDigestCache{*file, *digest};
    return id;
}

bool same_path_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](unsigned char c) {
        // Only A to Z are folded, by adding 32 ('A' becomes 'a'). Every other byte, including
        // non-ASCII, must match exactly.
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
    };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

ipc::Result<ClientIdentity> verify_client(const AcceptedClient& accepted, ClientIdentity identity) {
    // The path is checked first, so a client at another path fails with the path error even if its
    // hash would match.
    if (!same_path_ignoring_ascii_case(accepted.path, identity.image_path))
        return ipc::fail(errors::known(Known::client_path_mismatch));
    if (!identity.image_is_installed || identity.image_sha256 != accepted.sha256)
        return ipc::fail(errors::known(Known::client_hash_mismatch));
    return identity;
}

}  // namespace identity

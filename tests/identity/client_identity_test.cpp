/*
 * Tests identity::identify_client, which gathers a connected client's sid, session, process id,
 * executable path and the SHA-256 of that executable, and identity::verify_client, which checks
 * such an identity against an accepted path and digest. Most cases drive a FakeProcessIdentity. It
 * can make one named platform call keep failing, its image bytes and file identities can be
 * replaced, and its bytes_read counter shows how much of the image was hashed. One case uses a
 * real socket and the live process instead. An ImageDigestCache passed in by the caller decides
 * whether a later call reads the image again.
 */
#include "identity/client_identity.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/fake_identity.h"

using identity::AcceptedClient;
using identity::ClientIdentity;
namespace pid = platform::identity;

namespace {

// Computes the expected digest apart from the code under test, with OpenSSL's one-shot SHA256 over
// the whole string, so a streamed, chunked hash is compared against a single-pass one.
identity::Sha256 sha256_of(const std::string& bytes) {
    identity::Sha256 d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

// Reads the whole file as bytes; if the file cannot be opened the stream yields an empty string
// rather than an error.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each call gets a fresh cache, so every call hashes from scratch. The descriptor is -1 because
// the fake answers every platform question, and the accepted entry is the fake's own path with an
// empty digest.
ipc::Result<ClientIdentity> identify(pid::FakeProcessIdentity& os) {
    identity::ImageDigestCache cache;
    return identity::identify_client(-1, os, AcceptedClient{os.path, {}}, cache);
}

}  // namespace

// The only case against the real system: a connected socketpair and the live Linux platform. Every
// expected value comes from this process itself: the uid, getpid, /proc/self/exe and its bytes,
// and the session id file.
TEST(IdentifyClient, names_this_process_through_a_real_socket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    identity::ImageDigestCache cache;
    auto id =
        identity::identify_client(fds[0], pid::linux_process_identity(), AcceptedClient{exe, {}}, cache);
    ASSERT_TRUE(id) << id.error().code << ": " << id.error().message;
    EXPECT_TRUE(id->image_is_installed);
    // The expected sid is the prefix S-1-22-1- followed by the decimal uid, e.g. uid 1000 gives
    // S-1-22-1-1000.
    EXPECT_EQ(id->sid, "S-1-22-1-" + std::to_string(getuid()));
    EXPECT_EQ(id->process_id, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(id->image_path, exe);
    EXPECT_EQ(id->image_sha256, sha256_of(file_bytes(exe)));
    // The session id is read into 64 bits and then narrowed to uint32_t to match the field's
    // width; if the file cannot be read, the expected value stays 0.
    std::ifstream sessionid("/proc/self/sessionid");
    uint64_t expected_session = 0;
    sessionid >> expected_session;
    EXPECT_EQ(id->session_id, static_cast<uint32_t>(expected_session));
    close(fds[0]);
    close(fds[1]);
}

TEST(IdentifyClient, hashes_the_whole_image_across_read_chunks) {
    pid::FakeProcessIdentity os;
    // 65536 * 2 + 17 = 131089 bytes: two full 65536-byte blocks and a 17-byte tail. A hash that
    // dropped the last partial read, or repeated a block, would differ from the one-pass digest.
    os.image = std::string(65536 * 2 + 17, 'b');
    auto id = identify(os);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->image_sha256, sha256_of(os.image));
    EXPECT_EQ(id->sid, "S-1-22-1-1000");
    EXPECT_EQ(id->session_id, 2u);
    EXPECT_EQ(id->process_id, 4242u);
}

// Each row makes one platform call keep failing. It then checks the error spelling, the exact
// message, and that the fake's last recorded call is the failing one, so no later step ran. The
// open_image and image_identity steps share client_hash_open_failed; the file steps' texts are
// built by errors::io from the errno.
TEST(IdentifyClient, each_failing_step_has_its_code) {
    struct Case {
        pid::Call call;
        uint32_t code;
        const char* error_code;
        std::string message;
    };
    const Case cases[] = {
        {pid::Call::peer_credentials, 5, "impersonation_failed", "Access is denied. (0x80070005)"},
        {pid::Call::session_id, 6, "client_session_failed", "The handle is invalid. (0x80070006)"},
        {pid::Call::open_client_process, 87, "client_process_failed",
         "The parameter is incorrect. (0x80070057)"},
        {pid::Call::image_path, 2, "client_path_failed",
         "The system cannot find the file specified. (0x80070002)"},
        {pid::Call::open_image, EACCES, "client_hash_open_failed",
         errors::io(errors::Code::client_hash_open_failed, EACCES).message},
        {pid::Call::image_identity, EIO, "client_hash_open_failed",
         errors::io(errors::Code::client_hash_open_failed, EIO).message},
        {pid::Call::read_image, EIO, "client_hash_read_failed",
         errors::io(errors::Code::client_hash_read_failed, EIO).message},
    };
    for (const auto& c : cases) {
        pid::FakeProcessIdentity os;
        os.faults.keep_failing(c.call, c.code);
        auto id = identify(os);
        ASSERT_FALSE(id) << c.error_code;
        EXPECT_EQ(id.error().code.spelling(), c.error_code);
        EXPECT_EQ(id.error().message, c.message);
        EXPECT_EQ(os.faults.calls().back(), c.call) << "stops at the failing step";
    }
}

// Each case changes one field of the running image's FileIdentity (size, inode or device, per the
// case names) and leaves the fake's installed file as it is. identify must still succeed, report
// image_is_installed false and read zero bytes. verify_client must then reject the identity with
// client_hash_mismatch.
TEST(IdentifyClient, another_file_is_refused_without_reading_a_byte_of_it) {
    // A sparse 20 GiB copy of a program, a hard link's other device, a rebuilt file: none is the
    // installed file, whatever its name says.
    constexpr uint64_t big = 20ull << 30;
    struct Case {
        const char* what;
        pid::FileIdentity image;
    };
    const Case cases[] = {
        {"a copy of another size", {1, 100, big, 7, 7}},
        {"another inode", {1, 101, 12, 7, 7}},
        {"another device", {2, 100, 12, 7, 7}},
    };
    for (const auto& c : cases) {
        pid::FakeProcessIdentity os;
        os.image_file = c.image;
        auto id = identify(os);
        ASSERT_TRUE(id) << c.what;
        EXPECT_FALSE(id->image_is_installed) << c.what;
        EXPECT_EQ(os.bytes_read, 0u) << c.what;
        // The accepted digest is the true hash of the fake's bytes, so the rejection does not come
        // from a wrong accepted digest.
        auto verified = identity::verify_client(AcceptedClient{os.path, sha256_of(os.image)}, std::move(*id));
        ASSERT_FALSE(verified) << c.what;
        EXPECT_EQ(verified.error().code.spelling(), "client_hash_mismatch") << c.what;
    }
    // No installed file at all: no client is it.
    pid::FakeProcessIdentity os;
    // A file_identity call that fails with ENOENT is not an identify error: the result succeeds,
    // marks the image not installed and reads no byte.
    os.faults.keep_failing(pid::Call::file_identity, ENOENT);
    auto id = identify(os);
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->image_is_installed);
    EXPECT_EQ(os.bytes_read, 0u);
}

TEST(IdentifyClient, the_hash_reads_no_more_than_the_files_size) {
    pid::FakeProcessIdentity os;
    os.image = std::string(65536 * 3, 'c');
    // The fake holds 196608 bytes but reports size 70000 for both the image and the installed
    // file, so they match. The hash must stop at the reported size: exactly 70000 bytes read,
    // equal to the hash of the first 70000.
    os.image_file = os.installed_file = pid::FileIdentity{1, 100, 70000, 7, 7};
    auto id = identify(os);
    ASSERT_TRUE(id);
    EXPECT_EQ(os.bytes_read, 70000u);
    EXPECT_EQ(id->image_sha256, sha256_of(os.image.substr(0, 70000)));
}

// A single cache is shared across the calls. With the file identity unchanged, the second call
// reads nothing and returns the same digest. Once the last two FileIdentity fields become 8, the
// image is hashed again, so bytes_read doubles.
TEST(IdentifyClient, the_installed_files_digest_is_kept_while_the_file_is_unchanged) {
    pid::FakeProcessIdentity os;
    identity::ImageDigestCache cache;
    const AcceptedClient accepted{os.path, {}};
    ASSERT_TRUE(identity::identify_client(-1, os, accepted, cache));
    const auto once = os.bytes_read;
    EXPECT_EQ(once, os.image.size());
    auto again = identity::identify_client(-1, os, accepted, cache);
    ASSERT_TRUE(again);
    EXPECT_EQ(os.bytes_read, once);
    EXPECT_EQ(again->image_sha256, sha256_of(os.image));

    // Changed in place (same inode and size, a new time): hashed anew.
    os.image = std::string(os.image.size(), 'z');
    os.image_file = os.installed_file = pid::FileIdentity{1, 100, os.image.size(), 8, 8};
    auto changed = identity::identify_client(-1, os, accepted, cache);
    ASSERT_TRUE(changed);
    EXPECT_EQ(os.bytes_read, 2 * once);
    EXPECT_EQ(changed->image_sha256, sha256_of(os.image));
}

// Peer credentials carrying pid 0 are refused with client_pid_failed even though no platform call
// fails.
TEST(IdentifyClient, a_client_without_a_process_id_is_refused) {
    pid::FakeProcessIdentity os;
    os.credentials.pid = 0;
    auto id = identify(os);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code.spelling(), "client_pid_failed");
}

// Accepted: the exact path, and the same path with only ASCII case changed, returning the sid
// unchanged. A suffix or another folder gives client_path_mismatch. The right path with the wrong
// digest gives client_hash_mismatch. The last row is wrong in both path and digest and gets the
// path code, so the path is checked first.
TEST(VerifyClient, compares_path_ignoring_ascii_case_then_the_digest) {
    const identity::Sha256 good = sha256_of("bridge");
    const identity::Sha256 bad = sha256_of("other");
    const AcceptedClient accepted{"/opt/Larkspire/larkspire_desktop_core", good};
    struct Case {
        std::string path;
        identity::Sha256 digest;
        const char* code;  // nullptr: accepted
    };
    const Case cases[] = {
        {"/opt/Larkspire/larkspire_desktop_core", good, nullptr},
        {"/OPT/larkspire/LARKSPIRE_DESKTOP_CORE", good, nullptr},
        {"/opt/Larkspire/larkspire_desktop_core.old", good, "client_path_mismatch"},
        {"/tmp/copy/larkspire_desktop_core", good, "client_path_mismatch"},
        {"/opt/Larkspire/larkspire_desktop_core", bad, "client_hash_mismatch"},
        // The path decides before the digest.
        {"/tmp/larkspire_desktop_core", bad, "client_path_mismatch"},
    };
    for (const auto& c : cases) {
        ClientIdentity id{"S-1-22-1-1000", c.path, c.digest, 1, 2, true};
        auto r = identity::verify_client(accepted, id);
        if (c.code == nullptr) {
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(r->sid, "S-1-22-1-1000");
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().code.spelling(), c.code);
        }
    }
    // Pins the exact message texts: first for a digest mismatch, then for a path mismatch once
    // image_path becomes /x. Changing either text breaks these checks.
    ClientIdentity id{"S", accepted.path, bad, 0, 0, true};
    EXPECT_EQ(identity::verify_client(accepted, id).error().message,
              "Hash IPC client tidak sesuai manifest instalasi");
    id.image_path = "/x";
    EXPECT_EQ(identity::verify_client(accepted, id).error().message,
              "IPC client bukan core Larkspire yang terpasang");
}

TEST(VerifyClient, non_ascii_letters_must_match_exactly) {
    // U+00C9 and U+00E9 differ in case only outside ASCII.
    EXPECT_FALSE(identity::same_path_ignoring_ascii_case("/opt/\xC3\x89/core", "/opt/\xC3\xA9/core"));
    // Here the non-ASCII bytes are identical and only CORE and core differ, which folds, so the
    // paths match.
    EXPECT_TRUE(identity::same_path_ignoring_ascii_case("/opt/\xC3\x89/CORE", "/opt/\xC3\x89/core"));
}

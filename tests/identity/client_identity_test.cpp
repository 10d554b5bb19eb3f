#include "client_identity.h"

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

identity::Sha256 sha256_of(const std::string& bytes) {
    identity::Sha256 d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(IdentifyClient, names_this_process_through_a_real_socket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto id = identity::identify_client(fds[0], pid::linux_process_identity());
    ASSERT_TRUE(id) << id.error().code << ": " << id.error().message;
    EXPECT_EQ(id->sid, "S-1-22-1-" + std::to_string(getuid()));
    EXPECT_EQ(id->process_id, static_cast<uint32_t>(getpid()));
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(id->image_path, exe);
    EXPECT_EQ(id->image_sha256, sha256_of(file_bytes(exe)));
    std::ifstream sessionid("/proc/self/sessionid");
    uint64_t expected_session = 0;
    sessionid >> expected_session;
    EXPECT_EQ(id->session_id, static_cast<uint32_t>(expected_session));
    close(fds[0]);
    close(fds[1]);
}

TEST(IdentifyClient, hashes_the_whole_image_across_read_chunks) {
    pid::FakeProcessIdentity os;
    os.image = std::string(65536 * 2 + 17, 'b');
    auto id = identity::identify_client(-1, os);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->image_sha256, sha256_of(os.image));
    EXPECT_EQ(id->sid, "S-1-22-1-1000");
    EXPECT_EQ(id->session_id, 2u);
    EXPECT_EQ(id->process_id, 4242u);
}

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
        {pid::Call::open_image, EACCES, "client_hash_open_failed", ipc::io_error("x", EACCES).message},
        {pid::Call::read_image, EIO, "client_hash_read_failed", ipc::io_error("x", EIO).message},
    };
    for (const auto& c : cases) {
        pid::FakeProcessIdentity os;
        os.fail(c.call, c.code);
        auto id = identity::identify_client(-1, os);
        ASSERT_FALSE(id) << c.error_code;
        EXPECT_EQ(id.error().code, c.error_code);
        EXPECT_EQ(id.error().message, c.message);
        EXPECT_EQ(os.calls.back(), c.call) << "stops at the failing step";
    }
}

TEST(IdentifyClient, a_client_without_a_process_id_is_refused) {
    pid::FakeProcessIdentity os;
    os.credentials.pid = 0;
    auto id = identity::identify_client(-1, os);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code, "client_pid_failed");
}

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
        ClientIdentity id{"S-1-22-1-1000", c.path, c.digest, 1, 2};
        auto r = identity::verify_client(accepted, id);
        if (c.code == nullptr) {
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(r->sid, "S-1-22-1-1000");
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().code, c.code);
        }
    }
    ClientIdentity id{"S", accepted.path, bad, 0, 0};
    EXPECT_EQ(identity::verify_client(accepted, id).error().message,
              "Hash IPC client tidak sesuai manifest instalasi");
    id.image_path = "/x";
    EXPECT_EQ(identity::verify_client(accepted, id).error().message,
              "IPC client bukan core Larkspire yang terpasang");
}

TEST(VerifyClient, non_ascii_letters_must_match_exactly) {
    // U+00C9 and U+00E9 differ in case only outside ASCII.
    EXPECT_FALSE(identity::same_path_ignoring_ascii_case("/opt/\xC3\x89/core", "/opt/\xC3\xA9/core"));
    EXPECT_TRUE(identity::same_path_ignoring_ascii_case("/opt/\xC3\x89/CORE", "/opt/\xC3\x89/core"));
}

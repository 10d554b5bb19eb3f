/*
 * Tests identity::KeyStore and the commands built on it. One 32-byte private key is kept per user
 * sid in users/<sid>/wg-key.dpapi, sealed by a DataProtector whose machine secret lives in the
 * temp folder. public_key_command creates the key on first use, reuses it afterwards and returns
 * its base64 public key; load_or_create_private_key returns the key itself. Cases that need
 * root-owned files skip unless run as root. Fault cases use a FaultyFileSystem or a
 * FakeDataProtector failing one named call, so each step's code and message can be checked.
 */
#include "identity/key_store.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/fake_files.h"
#include "platform/fake_protect.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
namespace pf = platform::files;

namespace {

// Members initialise in declaration order. dir comes first, so users and the protector's secret
// path can use dir.path. protector comes before store, which is handed *protector. Reordering them
// would read members not yet built.
struct Store {
    test_support::TempFolder dir;
    std::string users = dir.path + "/Larkspire/users";
    std::unique_ptr<platform::protect::DataProtector> protector =
        platform::protect::make_machine_protector(dir.path + "/Larkspire/machine-secret");
    identity::KeyStore store{pf::linux_file_system(), *protector};

    // For example, sid S-1-22-1-1000 gives <users>/S-1-22-1-1000/wg-key.dpapi.
    std::string key_file(const std::string& sid) { return users + "/" + sid + "/wg-key.dpapi"; }
};

// The path must exist and be owned by uid 0; these are side expectations. Only the 07777
// permission bits are returned, dropping the file-type bits, so results compare directly with 0700
// or 0600.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u);
    return st.st_mode & 07777;
}

std::vector<uint8_t> bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

TEST(KeyStore, first_public_key_creates_a_root_only_file_and_later_calls_reuse_it) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    Store s;
    const std::string sid = "S-1-22-1-1000";
    auto first = identity::public_key_command(s.store, s.users, sid);
    ASSERT_TRUE(first) << first.error().code << ": " << first.error().message;
    // 44 characters is the padded base64 of 32 bytes: ceil(32 / 3) = 11 groups of 4 characters.
    EXPECT_EQ(first->size(), 44u);
    EXPECT_EQ(mode_of(s.users + "/" + sid), 0700u);
    EXPECT_EQ(mode_of(s.key_file(sid)), 0600u);
    auto again = identity::public_key_command(s.store, s.users, sid);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    // A restart: a new protector reads the same machine secret and finds the same key.
    auto restarted = platform::protect::make_machine_protector(s.dir.path + "/Larkspire/machine-secret");
    // A second protector built from the same secret path must unseal the file the first one wrote
    // and return the same key.
    identity::KeyStore store2{pf::linux_file_system(), *restarted};
    auto key = identity::load_or_create_private_key(store2, s.users, sid);
    ASSERT_TRUE(key);
    EXPECT_EQ(identity::public_key_text(*key), *first);
}

TEST(KeyStore, two_users_get_two_keys) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    Store s;
    auto a = identity::public_key_command(s.store, s.users, "S-1-22-1-1000");
    auto b = identity::public_key_command(s.store, s.users, "S-1-22-1-1001");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);
}

TEST(KeyStore, new_keys_are_clamped_and_match_their_public_key) {
    // Every one of 64 fresh keys must have the low three bits of byte 0 clear, the top bit of byte
    // 31 clear and bit 6 of byte 31 set.
    for (int i = 0; i < 64; ++i) {
        auto k = identity::generate_private_key();
        EXPECT_EQ(k.bytes()[0] & 0x07, 0);
        EXPECT_EQ(k.bytes()[31] & 0x80, 0);
        EXPECT_EQ(k.bytes()[31] & 0x40, 0x40);
    }
    // RFC 7748 section 6.1: Alice's private key and public key.
    std::array<uint8_t, 32> alice{};
    const char* hex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    ASSERT_EQ(sodium_hex2bin(alice.data(), 32, hex, 64, nullptr, nullptr, nullptr), 0);
    std::array<uint8_t, 32> pub{};
    ASSERT_EQ(
        sodium_hex2bin(pub.data(), 32, "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", 64,
                       nullptr, nullptr, nullptr),
        0);
    // 64 bytes holds the 44 base64 characters plus the terminator.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, pub.data(), 32, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(identity::public_key_text(identity::PrivateKey(alice)), b64);
}

// Flipping one bit in the middle of the sealed blob must make unprotect fail with dpapi_failed and
// its exact text. The file must still hold the tampered bytes, so the store does not replace a key
// it cannot read with a fresh one.
TEST(KeyStore, tampered_file_fails_and_is_not_replaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    Store s;
    const std::string sid = "S-1-22-1-1000";
    ASSERT_TRUE(identity::public_key_command(s.store, s.users, sid));
    auto blob = bytes_of(s.key_file(sid));
    blob[blob.size() / 2] ^= 0x01;
    write_bytes(s.key_file(sid), blob);
    auto r = identity::public_key_command(s.store, s.users, sid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "dpapi_failed");
    EXPECT_EQ(r.error().message, "The data is invalid. (0x8007000D)");
    EXPECT_EQ(bytes_of(s.key_file(sid)), blob);
}

// A blob sealed under one sid, copied byte for byte into another sid's folder, fails to unseal
// there.
TEST(KeyStore, file_copied_to_another_users_folder_cannot_be_read_there) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    Store s;
    ASSERT_TRUE(identity::public_key_command(s.store, s.users, "S-1-22-1-1000"));
    fs::create_directories(s.users + "/S-1-22-1-1001");
    fs::copy_file(s.key_file("S-1-22-1-1000"), s.key_file("S-1-22-1-1001"));
    auto r = identity::public_key_command(s.store, s.users, "S-1-22-1-1001");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "dpapi_failed");
}

// Not gated on root: every rejected sid fails before any file access, so the users folder is never
// created. "S-" plus 182 ones (184 characters) and a bare "S-" pass, while "S-" plus 183 ones (185
// characters) fails, so 184 characters is the longest accepted sid.
TEST(KeyStore, bad_sid_texts_touch_nothing) {
    Store s;
    for (std::string sid : {std::string("S"), std::string("X-1-5"), std::string("S-1-5-../x"),
                            std::string("S-1 5"), std::string("s-1-5"), "S-" + std::string(183, '1')}) {
        auto r = identity::public_key_command(s.store, s.users, sid);
        ASSERT_FALSE(r) << sid;
        EXPECT_EQ(r.error().code.spelling(), "invalid_sid");
        EXPECT_EQ(r.error().message, "SID pengguna tidak valid untuk penyimpanan key");
    }
    EXPECT_FALSE(fs::exists(s.users));
    EXPECT_TRUE(identity::valid_sid("S-" + std::string(182, '1')));
    EXPECT_TRUE(identity::valid_sid("S-"));
}

// Each row fails one file-system call and expects its exact code and message, with no key file
// left at the end. Only set_protected maps to key_acl_failed; the errno steps map to
// key_storage_failed.
TEST(KeyStore, failures_of_each_step_keep_their_codes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    struct Case {
        pf::Call call;
        int code;
        const char* error_code;
        std::string message;
    };
    const Case cases[] = {
        {pf::Call::exists, EACCES, "key_storage_failed",
         errors::io(errors::Code::key_storage_failed, EACCES).message},
        {pf::Call::create_directories, ENOSPC, "key_storage_failed",
         errors::io(errors::Code::key_storage_failed, ENOSPC).message},
        {pf::Call::set_protected, 5, "key_acl_failed", "Win32 error 5"},
        {pf::Call::write_file, EIO, "key_storage_failed",
         errors::io(errors::Code::key_storage_failed, EIO).message},
    };
    for (const auto& c : cases) {
        Store s;
        pf::FaultyFileSystem files;
        files.faults.keep_failing(c.call, static_cast<uint32_t>(c.code));
        identity::KeyStore store{files, *s.protector};
        auto r = identity::public_key_command(store, s.users, "S-1-22-1-7");
        ASSERT_FALSE(r) << c.error_code;
        EXPECT_EQ(r.error().code.spelling(), c.error_code);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(fs::exists(s.key_file("S-1-22-1-7")));
    }
}

// Three protector behaviours are checked. An empty sealing result gives dpapi_empty_output, with
// the code as its message. A properly sealed 31-byte payload unseals but gives
// private_key_corrupt. A failing unprotect gives dpapi_failed even though the 31-byte file is
// still present.
TEST(KeyStore, protection_that_gives_nothing_or_a_wrong_size) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    Store s;
    platform::protect::FakeDataProtector fake;
    identity::KeyStore store{pf::linux_file_system(), fake};
    fake.empty_output = true;
    auto r = identity::public_key_command(store, s.users, "S-1-22-1-7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "dpapi_empty_output");
    EXPECT_EQ(r.error().message, "dpapi_empty_output");

    fake.empty_output = false;
    const std::vector<uint8_t> short_key(31, 7);
    // The second argument is the sid's 10 characters, so this hand-made blob unseals when the key
    // is read for that sid.
    auto blob = fake.protect(short_key, std::span(reinterpret_cast<const uint8_t*>("S-1-22-1-7"), 10));
    ASSERT_TRUE(blob);
    fs::create_directories(s.users + "/S-1-22-1-7");
    write_bytes(s.key_file("S-1-22-1-7"), *blob);
    r = identity::public_key_command(store, s.users, "S-1-22-1-7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "private_key_corrupt");
    EXPECT_EQ(r.error().message, "Private key tersimpan tidak berukuran 32 byte");

    fake.faults.keep_failing(platform::protect::Call::unprotect, platform::win32::invalid_data);
    r = identity::public_key_command(store, s.users, "S-1-22-1-7");
    EXPECT_EQ(r.error().code.spelling(), "dpapi_failed");
}

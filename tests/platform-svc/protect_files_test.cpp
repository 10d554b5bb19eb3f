/*
 * Exercises the machine protector from make_machine_protector over a secret file in a temporary
 * folder, and the Linux file system's protection calls. A protector seals bytes together with an
 * entropy value into a blob, and the blob opens only with that same entropy and the same secret
 * file. The secret exists after the first protect as a 32-byte file of mode 0600, and a protector
 * refuses it once its mode is widened. The file test needs root because set_protected gives files
 * to uid 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/protect.h"
#include "support/temp_folder.h"

namespace pp = platform::protect;

namespace {
// Views the characters of s as bytes without copying; the span borrows s, so it is only valid
// while s is, which holds here because every argument is a literal.
std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Protect, round_trips_and_refuses_other_entropy_and_any_changed_byte) {
    test_support::TempFolder dir;
    auto p = pp::make_machine_protector(dir.path + "/data/secret");
    auto blob = p->protect(bytes("thirty-two bytes of key material"), bytes("S-1-22-1-1000"));
    ASSERT_TRUE(blob);
    // A sealed blob begins with the four characters LKDP.
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "LKDP");
    auto plain = p->unprotect(*blob, bytes("S-1-22-1-1000"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "thirty-two bytes of key material");

    // The same blob with an entropy that differs in one character is refused as invalid_data
    // rather than opened.
    EXPECT_EQ(p->unprotect(*blob, bytes("S-1-22-1-1001")).error().code, platform::win32::invalid_data);
    // Each byte in turn, header included, has bit 0x20 flipped, and unprotect must fail every
    // time, so no single byte can change unnoticed.
    for (size_t i = 0; i < blob->size(); ++i) {
        auto changed = *blob;
        changed[i] ^= 0x20;
        ASSERT_FALSE(p->unprotect(changed, bytes("S-1-22-1-1000"))) << "byte " << i;
    }
    // A blob cut to its first 20 bytes gets the same invalid_data code.
    std::vector<uint8_t> truncated(blob->begin(), blob->begin() + 20);
    EXPECT_EQ(p->unprotect(truncated, bytes("S-1-22-1-1000")).error().code, platform::win32::invalid_data);
}

TEST(Protect, secret_is_made_once_root_only_and_another_secret_cannot_read) {
    test_support::TempFolder dir;
    const std::string secret = dir.path + "/data/secret";
    auto first = pp::make_machine_protector(secret);
    auto blob = first->protect(bytes("k"), bytes("e"));
    ASSERT_TRUE(blob);
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, set-id and sticky bits, so the secret is owner-only
    // with none of the others set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // A second protector on the same path opens the blob, so what opens it is the file, not the
    // protector object.
    EXPECT_TRUE(pp::make_machine_protector(secret)->unprotect(*blob, bytes("e")));

    // A protector on another path gets a secret of its own and cannot open this blob.
    auto other = pp::make_machine_protector(dir.path + "/other/secret");
    EXPECT_EQ(other->unprotect(*blob, bytes("e")).error().code, platform::win32::invalid_data);

    // After widening the secret to 0644, the next protector refuses with access_denied instead of
    // opening with it.
    chmod(secret.c_str(), 0644);
    EXPECT_EQ(pp::make_machine_protector(secret)->unprotect(*blob, bytes("e")).error().code,
              platform::win32::access_denied);
}

TEST(Files, protects_folders_and_files_and_refuses_links) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files are given to root";
    test_support::TempFolder dir;
    auto& f = platform::files::linux_file_system();
    const std::string folder = dir.path + "/a/b";
    ASSERT_TRUE(f.create_directories(folder));
    // Loosened first, so the 0700 checked below shows that set_protected narrowed the mode.
    chmod(folder.c_str(), 0755);
    ASSERT_TRUE(f.set_protected(folder));
    ASSERT_TRUE(f.write_file(folder + "/k", bytes("blob")));
    chmod((folder + "/k").c_str(), 0644);
    ASSERT_TRUE(f.set_protected(folder + "/k"));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((folder + "/k").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    auto back = f.read_file(folder + "/k");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "blob");
    // write_file leaves no k.new beside the file it wrote.
    EXPECT_FALSE(std::filesystem::exists(folder + "/k.new"));

    std::filesystem::create_symlink(folder + "/k", dir.path + "/link");
    // A symlink is refused by set_protected and read_file alike, even though it leads to a
    // protected file.
    EXPECT_FALSE(f.set_protected(dir.path + "/link"));
    EXPECT_FALSE(f.read_file(dir.path + "/link"));
    EXPECT_EQ(f.exists(dir.path + "/none").value(), false);
    EXPECT_EQ(f.exists(folder).value(), true);
    // A path through a regular file fails with ENOTDIR, returned as the bare errno value.
    EXPECT_EQ(f.create_directories(folder + "/k/x").error(), ENOTDIR);
}

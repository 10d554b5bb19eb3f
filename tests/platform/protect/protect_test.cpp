/*
 * Tests the machine protector. protect seals bytes with a secret file and caller entropy into a
 * blob that starts with LKDP. unprotect gives the bytes back only for the same secret and entropy
 * and an unchanged blob. The 32-byte secret file is made on first use with mode 0600, and a secret
 * file others can read is refused.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_folder.h"

namespace pp = platform::protect;

namespace {
// Views the text as bytes without copying, so the span is valid only as long as s is.
std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Protect, round_trips_and_refuses_other_entropy_and_any_changed_byte) {
    test_support::TempFolder dir;
    auto p = pp::make_machine_protector(dir.path + "/data/secret");
    auto blob = p->protect(bytes("thirty-two bytes of key material"), bytes("S-1-22-1-1000"));
    ASSERT_TRUE(blob);
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "LKDP");
    auto plain = p->unprotect(*blob, bytes("S-1-22-1-1000"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "thirty-two bytes of key material");

    EXPECT_EQ(p->unprotect(*blob, bytes("S-1-22-1-1001")).error().code, platform::win32::invalid_data);
    // Flipping bit 0x20 of each byte in turn, the header included, must make unprotect fail.
    for (size_t i = 0; i < blob->size(); ++i) {
        auto changed = *blob;
        changed[i] ^= 0x20;
        ASSERT_FALSE(p->unprotect(changed, bytes("S-1-22-1-1000"))) << "byte " << i;
    }
    // A blob cut to its first 20 bytes gives invalid_data.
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
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // A new protector reading the existing file opens the old blob, so the secret is kept rather
    // than made again.
    EXPECT_TRUE(pp::make_machine_protector(secret)->unprotect(*blob, bytes("e")));

    auto other = pp::make_machine_protector(dir.path + "/other/secret");
    // A different secret file cannot open the blob.
    EXPECT_EQ(other->unprotect(*blob, bytes("e")).error().code, platform::win32::invalid_data);

    // Once group and others may read the secret, unprotect reports access_denied.
    chmod(secret.c_str(), 0644);
    EXPECT_EQ(pp::make_machine_protector(secret)->unprotect(*blob, bytes("e")).error().code,
              platform::win32::access_denied);
}

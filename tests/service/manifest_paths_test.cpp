/*
 * Tests two things: how the service picks the bridge's SHA-256 digest out of the installation
 * manifest text, and how it derives its folders from its own program path and the ProgramData
 * root. The manifest cases cover the name's letter case, line endings, Unicode white space and
 * each failure code. The path cases cover the installed-root fallback when ProgramData is unset,
 * each derived path, and the two refusals.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "service/manifest.h"
#include "service/service_paths.h"

namespace {
// These are 64 hex digits, mixing lower and upper case, so the digest's bytes are known: byte 0 is
// 0x00, byte 10 is 0xAA (after the ten bytes 00 to 99), and byte 31 is 0xFF from the upper-case
// tail.
const std::string hash = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
}

TEST(Manifest, finds_the_bridge_line) {
    struct Case {
        std::string text;
        const char* code;  // nullptr: the hash above
    };
    // A line counts only when its name matches the bridge's name whole, with letter case ignored.
    // "larkspire_desktop" and "larkspire_desktop_core.exe" do not match, so those texts give
    // core_hash_missing. A matching line whose hash is not exactly 64 hex digits (63 or 66 digits,
    // or holding z or g) gives core_hash_invalid.
    const Case cases[] = {
        {hash + "  LARKSPIRE_DESKTOP_CORE\n", nullptr},
        {"ffff larkspire_desktop\r\n" + hash + " larkspire_desktop_core\r\n", nullptr},
        {hash + "\tlarkspire_desktop_core", nullptr},
        // Unicode white space splits and trims too (U+3000, U+00A0).
        {hash + "\xE3\x80\x80larkspire_desktop_core\xC2\xA0", nullptr},
        {hash + " larkspire_desktop_core.exe\n", "core_hash_missing"},
        {"larkspire_desktop_core\n", "core_hash_missing"},
        {"", "core_hash_missing"},
        {hash.substr(1) + " larkspire_desktop_core\n", "core_hash_invalid"},
        {hash.substr(0, 62) + "zz larkspire_desktop_core\n", "core_hash_invalid"},
        {"g" + hash.substr(1) + " larkspire_desktop_core\n", "core_hash_invalid"},
        {hash + "00 larkspire_desktop_core\n", "core_hash_invalid"},
        // The first matching line decides.
        {"abcd larkspire_desktop_core\n" + hash + " larkspire_desktop_core\n", "core_hash_invalid"},
    };
    for (const auto& c : cases) {
        auto r = service::bridge_hash_from_manifest(c.text);
        if (c.code == nullptr) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ((*r)[0], 0x00);
            EXPECT_EQ((*r)[31], 0xFF);
            EXPECT_EQ((*r)[10], 0xAA);
        } else {
            ASSERT_FALSE(r) << c.text;
            // For these manifest failures, the error's message is the code's own spelling.
            EXPECT_EQ(r.error().code.spelling(), c.code);
            EXPECT_EQ(r.error().message, c.code);
        }
    }
}

TEST(Manifest, unreadable_or_not_utf8_is_missing) {
    auto r = service::read_bridge_hash("/nonexistent/manifest.sha256");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "install_manifest_missing");
    // The validator rejects an overlong two-byte form and an encoded surrogate, and accepts a
    // four-byte sequence.
    EXPECT_FALSE(base::utf8::valid("\xC0\x80"));
    EXPECT_FALSE(base::utf8::valid("\xED\xA0\x80"));
    EXPECT_TRUE(base::utf8::valid("\xF0\x9F\x98\x80"));
}

// The unit gives the service the installed data root; an administrator's shell has no such
// variable, and the verbs run there must find the same journal.
TEST(ServicePaths, without_program_data_are_those_of_the_installed_unit) {
    const char* had = std::getenv("ProgramData");
    const std::string kept = had ? had : "";
    unsetenv("ProgramData");
    auto p = service::discover_paths();
    // ProgramData is restored before the assertion below. A failing ASSERT_TRUE returns from the
    // test at once, and restoring afterwards would then leave later tests in this process without
    // the variable. When it was unset to begin with, it stays unset.
    if (had) setenv("ProgramData", kept.c_str(), 1);
    ASSERT_TRUE(p) << p.error().code;
    EXPECT_EQ(p->data_dir, std::string(service::installed_program_data) + "/Larkspire");
    EXPECT_EQ(p->journal, std::string(service::installed_program_data) + "/Larkspire/recovery.jsonl");
}

TEST(ServicePaths, come_from_the_program_folder_and_program_data) {
    // The service folder is the program path's parent, and the tunnel library sits there. The data
    // paths all live under ProgramData/Larkspire. A missing ProgramData and a relative program
    // path are refused with their own codes.
    auto p = service::paths_from("/opt/larkspire/larkspire_vpn_service", std::string("/var/lib"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->service_dir, "/opt/larkspire");
    EXPECT_EQ(p->tun_library, "/opt/larkspire/liblktun.so");
    EXPECT_EQ(p->users_dir, "/var/lib/Larkspire/users");
    EXPECT_EQ(p->journal, "/var/lib/Larkspire/recovery.jsonl");
    EXPECT_EQ(p->dns_state, "/var/lib/Larkspire/dns") << "kept across a reboot, unlike /run";
    EXPECT_EQ(service::paths_from("/opt/x", std::nullopt).error().code.spelling(), "program_data_missing");
    EXPECT_EQ(service::paths_from("relative", std::string("/d")).error().code.spelling(),
              "service_directory_missing");
}

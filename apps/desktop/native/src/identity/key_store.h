#pragma once
// Each user's WireGuard private key: created on first use, stored protected in
// users/<SID>/wg-key.dpapi with the SID text as entropy, readable by root alone.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/protect.h"
#include "errors/service_error.h"

namespace identity {

// 32 key bytes, overwritten with zeros when released.
class PrivateKey {
public:
    PrivateKey() = default;
    explicit PrivateKey(const std::array<uint8_t, 32>& b) : bytes_(b) {}
    PrivateKey(const PrivateKey&) = default;
    PrivateKey& operator=(const PrivateKey&) = default;
    ~PrivateKey();
    const std::array<uint8_t, 32>& bytes() const { return bytes_; }
    std::array<uint8_t, 32>& bytes() { return bytes_; }

private:
    std::array<uint8_t, 32> bytes_{};
};

struct KeyStore {
    platform::files::FileSystem& files;
    platform::protect::DataProtector& protector;
};

inline constexpr const char* key_file_name = "wg-key.dpapi";

bool valid_sid(std::string_view sid);
ipc::Result<std::string> key_file_path(const std::string& users_dir, std::string_view sid);

// The caller's public key as base64 text, the key created and stored first when there is none.
ipc::Result<std::string> public_key_command(KeyStore& store, const std::string& users_dir,
                                            std::string_view sid);
// The caller's private key, created and stored first when there is none.
ipc::Result<PrivateKey> load_or_create_private_key(KeyStore& store, const std::string& users_dir,
                                                   std::string_view sid);

ipc::Result<> store_key(KeyStore& store, std::string_view sid, const std::string& path,
                        const PrivateKey& key);
ipc::Result<PrivateKey> load_key(KeyStore& store, const std::vector<uint8_t>& blob, std::string_view sid);
ipc::Result<std::vector<uint8_t>> dpapi_protect(KeyStore& store, const PrivateKey& key, std::string_view sid);
ipc::Result<> set_protected_dacl(KeyStore& store, const std::string& path);

// A new private key: 32 random bytes, clamped for X25519.
PrivateKey generate_private_key();
// X25519 public key of a private key, as 44 characters of padded standard base64.
std::string public_key_text(const PrivateKey& key);

}  // namespace identity

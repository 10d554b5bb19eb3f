#pragma once
// Machine-scope data protection with caller entropy. The key is derived from a root-only machine
// secret (created once) and the entropy; a blob made with other entropy, on another machine, or
// changed in any byte fails like a bad data-protection blob: invalid_data (13).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/win_error.h"

namespace platform::protect {

using Bytes = std::vector<uint8_t>;

class DataProtector {
public:
    virtual ~DataProtector() = default;
    virtual PResult<Bytes> protect(std::span<const uint8_t> data, std::span<const uint8_t> entropy) = 0;
    virtual PResult<Bytes> unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) = 0;
};

// The secret lives at `secret_path` (mode 0600, owned by the service's user); it is created on
// first use, with its missing parent folders made 0700.
std::unique_ptr<DataProtector> make_machine_protector(std::string secret_path);

// Blob layout: magic "LKDP", version 1, 24-byte nonce, XChaCha20-Poly1305 ciphertext with tag.
inline constexpr uint8_t blob_version = 1;

}  // namespace platform::protect

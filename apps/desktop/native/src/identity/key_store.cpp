/*
 * Keeps one private key per user SID. load_or_create_private_key builds the key path from the SID,
 * then either generates, protects and writes a new key or reads and unprotects the stored one.
 * Protection goes through the KeyStore's protector with the SID text as entropy, and file and
 * directory access goes through its file system; each failure becomes a service error with its own
 * code. Every entry point that takes a SID checks it with valid_sid first, so an unchecked SID
 * never reaches a path or the protector. public_key_command is the outward call and hands back
 * only the derived public key as text.
 */
#include "identity/key_store.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>

#include "errors/error_texts.h"

using errors::Code;
using errors::Known;

namespace identity {
namespace {

ipc::ServiceError invalid_sid_error() {
    return errors::known(Known::invalid_sid);
}

// The SID's own bytes serve as entropy, so load_key must be given the same SID text that
// dpapi_protect was given for that blob.
std::span<const uint8_t> entropy_of(std::string_view sid) {
    return {reinterpret_cast<const uint8_t*>(sid.data()), sid.size()};
}

// Text before the last slash, or empty when there is no slash or the only one leads the path:
// "users/S-1-5/wg-key.dpapi" gives "users/S-1-5", and "/wg-key.dpapi" gives "".
std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    return path.substr(0, slash);
}

}  // namespace

// sodium_memzero is used because its writes are not dropped as dead stores the way a plain fill
// before destruction can be.
PrivateKey::~PrivateKey() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

bool valid_sid(std::string_view sid) {
    // Accepts 2 to 184 bytes that start with "S-" and hold only 'S', '-' and decimal digits, so a
    // SID used as a path component can carry neither a slash nor a dot.
    if (sid.size() < 2 || sid.size() > 184 || sid.substr(0, 2) != "S-") return false;
    for (char c : sid) {
        if (c != 'S' && c != '-' && (c < '0' || c > '9')) return false;
    }
    return true;
}

ipc::Result<std::string> key_file_path(const std::string& users_dir, std::string_view sid) {
    if (!valid_sid(sid)) return ipc::fail(invalid_sid_error());
    // For example, "/var/users" and "S-1-5-21" give "/var/users/S-1-5-21/wg-key.dpapi".
    return users_dir + "/" + std::string(sid) + "/" + key_file_name;
}

PrivateKey generate_private_key() {
    // Safe to repeat; picks the system's random source before the first draw.
    if (sodium_init() < 0) std::abort();
    PrivateKey key;
    randombytes_buf(key.bytes().data(), key.bytes().size());
    // Clamps for X25519: clears the low three bits of the first byte, and in the last byte clears
    // the top bit and sets the bit below it.
    key.bytes()[0] &= 0xF8;
    key.bytes()[31] = static_cast<uint8_t>((key.bytes()[31] & 0x3F) | 0x40);
    return key;
}

std::string public_key_text(const PrivateKey& key) {
    std::array<uint8_t, crypto_scalarmult_BYTES> pub{};
    crypto_scalarmult_base(pub.data(), key.bytes().data());
    // The encoded-length macro counts the terminating NUL, so for 32 bytes the buffer holds 44
    // characters plus the NUL, and the returned string stops at the NUL.
    char text[sodium_base64_ENCODED_LEN(crypto_scalarmult_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, pub.data(), pub.size(), sodium_base64_VARIANT_ORIGINAL);
    return text;
}

ipc::Result<> set_protected_dacl(KeyStore& store, const std::string& path) {
    if (auto r = store.files.set_protected(path); !r)
        return ipc::fail(errors::win32(Code::key_acl_failed, r.error().code));
    return ipc::Ok{};
}

ipc::Result<std::vector<uint8_t>> dpapi_protect(KeyStore& store, const PrivateKey& key,
                                                std::string_view sid) {
    if (!valid_sid(sid)) return ipc::fail(invalid_sid_error());
    auto blob = store.protector.protect(key.bytes(), entropy_of(sid));
    if (!blob) return ipc::fail(errors::system(Code::dpapi_failed, blob.error().code));
    // A protector that reports success but returns no bytes is still treated as a failure.
    if (blob->empty()) return ipc::fail(errors::bare(Code::dpapi_empty_output));
    return std::move(*blob);
}

ipc::Result<PrivateKey> load_key(KeyStore& store, const std::vector<uint8_t>& blob, std::string_view sid) {
    if (!valid_sid(sid)) return ipc::fail(invalid_sid_error());
    auto plain = store.protector.unprotect(blob, entropy_of(sid));
    if (!plain) return ipc::fail(errors::system(Code::dpapi_failed, plain.error().code));
    if (plain->empty()) return ipc::fail(errors::bare(Code::dpapi_empty_output));
    // The plaintext is wiped before either outcome returns. Only exactly 32 bytes become a key;
    // any other size is private_key_corrupt.
    const bool right_size = plain->size() == 32;
    PrivateKey key;
    if (right_size) std::copy(plain->begin(), plain->end(), key.bytes().begin());
    sodium_memzero(plain->data(), plain->size());
    if (!right_size) return ipc::fail(errors::known(Known::private_key_corrupt));
    return key;
}

ipc::Result<> store_key(KeyStore& store, std::string_view sid, const std::string& path,
                        const PrivateKey& key) {
    // The directory is created and protected before the key file is written, and the file's own
    // DACL is set last. A failure at any step returns that step's error and skips the steps after
    // it.
    const std::string dir = parent_of(path);
    if (dir.empty()) return ipc::fail(errors::bare(Code::key_directory_missing));
    if (auto r = store.files.create_directories(dir); !r)
        return ipc::fail(errors::io(Code::key_storage_failed, r.error()));
    if (auto r = set_protected_dacl(store, dir); !r) return r;
    auto blob = dpapi_protect(store, key, sid);
    if (!blob) return ipc::fail(std::move(blob).error());
    if (auto r = store.files.write_file(path, *blob); !r)
        return ipc::fail(errors::io(Code::key_storage_failed, r.error()));
    return set_protected_dacl(store, path);
}

ipc::Result<PrivateKey> load_or_create_private_key(KeyStore& store, const std::string& users_dir,
                                                   std::string_view sid) {
    auto path = key_file_path(users_dir, sid);
    if (!path) return ipc::fail(std::move(path).error());
    auto present = store.files.exists(*path);
    // A file that cannot be looked at is not taken as absent: an existing key is never replaced.
    if (!present) return ipc::fail(errors::io(Code::key_storage_failed, present.error()));
    if (!*present) {
        PrivateKey key = generate_private_key();
        if (auto r = store_key(store, sid, *path, key); !r) return ipc::fail(std::move(r).error());
        return key;
    }
    auto blob = store.files.read_file(*path);
    if (!blob) return ipc::fail(errors::io(Code::key_storage_failed, blob.error()));
    return load_key(store, *blob, sid);
}

ipc::Result<std::string> public_key_command(KeyStore& store, const std::string& users_dir,
                                            std::string_view sid) {
    auto key = load_or_create_private_key(store, users_dir, sid);
    if (!key) return ipc::fail(std::move(key).error());
    return public_key_text(*key);
}

}  // namespace identity

/*
 * Seals data with XChaCha20-Poly1305 under a key derived per call from a 32-byte machine secret
 * and the caller's entropy. derive loads or creates the secret once under a mutex and caches it,
 * then hashes it with a fixed context and the entropy into the key, which Wiped scrubs when the
 * call ends. protect writes magic, version, a random nonce and the ciphertext; unprotect checks
 * the header and lets authentication reject any other entropy, secret or changed byte.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/protect.h"

namespace platform::protect {
namespace {

constexpr std::array<uint8_t, 4> magic = {'L', 'K', 'D', 'P'};
// Four magic bytes and one version byte, authenticated as associated data but not encrypted.
constexpr size_t header_size = magic.size() + 1;
constexpr size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// With libsodium's 24-byte nonce and 16-byte tag, an n-byte input makes a blob of 45 + n bytes.
constexpr size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t secret_size = 32;
// Separates this use of the secret from any other.
constexpr std::string_view context = "larkspire machine data protection v1";

using Secret = std::array<uint8_t, secret_size>;

// Scrubs the key material on every path out.
struct Wiped {
    std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key{};
    ~Wiped() { sodium_memzero(key.data(), key.size()); }
};

PResult<void> make_parents(const std::string& path) {
    // The search starts at index 1, so for /a/b/secret it makes /a and /a/b and never the root;
    // folders that exist keep their modes.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(win32_from_errno(errno));
    }
    return lk::Ok{};
}

PResult<Secret> read_secret(int fd) {
    struct stat st {};
    // fstat on the opened descriptor checks the very file that is read, not whatever the path
    // names later.
    if (fstat(fd, &st) != 0) return fail(win32_from_errno(errno));
    // Only the service's own user may ever have read it.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0)
        return fail(win32::access_denied);
    Secret s{};
    // The file must be exactly the secret's size and arrive in one read; anything else counts as
    // damaged.
    if (st.st_size != static_cast<off_t>(s.size()) ||
        read(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
        return fail(win32::invalid_data);
    return s;
}

PResult<Secret> load_or_create_secret(const std::string& path) {
    // A round that creates the file only links it in; the next round reads whatever is linked,
    // ours or another creator's.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            auto s = read_secret(fd);
            close(fd);
            return s;
        }
        if (errno != ENOENT) return fail(win32_from_errno(errno));
        if (auto r = make_parents(path); !r) return lk::unexpected(r.error());
        // Written whole under a private name, then linked in: a second creator finds either no
        // secret or the complete one, never a part.
        const std::string tmp = path + ".new." + std::to_string(getpid());
        // Removes what a run with the same process id left, so the O_EXCL open below can succeed.
        unlink(tmp.c_str());
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail(win32_from_errno(errno));
        Secret s{};
        randombytes_buf(s.data(), s.size());
        const bool written =
            write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()) && fsync(fd) == 0;
        const int write_errno = errno;
        close(fd);
        sodium_memzero(s.data(), s.size());
        if (!written) {
            unlink(tmp.c_str());
            return fail(win32_from_errno(write_errno));
        }
        // EEXIST means another creator linked first; that is not an error, and the next round
        // reads their secret.
        const int linked = link(tmp.c_str(), path.c_str());
        const int link_errno = errno;
        unlink(tmp.c_str());
        if (linked != 0 && link_errno != EEXIST) return fail(win32_from_errno(link_errno));
    }
    // Reached only when the second round also found no file and had to create one.
    return fail(win32::gen_failure);
}

class MachineProtector : public DataProtector {
public:
    explicit MachineProtector(std::string path) : path_(std::move(path)) {}
    ~MachineProtector() override {
        if (secret_) sodium_memzero(secret_->data(), secret_->size());
    }

    PResult<Bytes> protect(std::span<const uint8_t> data, std::span<const uint8_t> entropy) override {
        Wiped k;
        if (auto r = derive(entropy, k); !r) return lk::unexpected(r.error());
        // For example 10 bytes of data: 5 + 24 + 10 + 16 = 55 bytes.
        Bytes blob(header_size + nonce_size + data.size() + tag_size);
        std::memcpy(blob.data(), magic.data(), magic.size());
        blob[magic.size()] = blob_version;
        uint8_t* nonce = blob.data() + header_size;
        randombytes_buf(nonce, nonce_size);
        unsigned long long out_len = 0;
        // The header is the associated data, so a changed magic or version byte also fails
        // decryption.
        crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + nonce_size, &out_len, data.data(), data.size(),
                                                   blob.data(), header_size, nullptr, nonce, k.key.data());
        return blob;
    }

    PResult<Bytes> unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) override {
        // The size check keeps cipher_len at least the tag size, so the output size cannot
        // underflow; a 55-byte blob gives cipher_len 26 and 10 plain bytes.
        if (blob.size() < header_size + nonce_size + tag_size ||
            std::memcmp(blob.data(), magic.data(), magic.size()) != 0 || blob[magic.size()] != blob_version)
            return fail(win32::invalid_data);
        Wiped k;
        if (auto r = derive(entropy, k); !r) return lk::unexpected(r.error());
        const uint8_t* nonce = blob.data() + header_size;
        const size_t cipher_len = blob.size() - header_size - nonce_size;
        Bytes out(cipher_len - tag_size);
        unsigned long long out_len = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, nonce + nonce_size,
                                                       cipher_len, blob.data(), header_size, nonce,
                                                       k.key.data()) != 0)
            return fail(win32::invalid_data);
        return out;
    }

private:
    PResult<void> derive(std::span<const uint8_t> entropy, Wiped& out) {
        std::lock_guard lock(mutex_);
        // sodium_init returns 1 when already initialised, which this check lets through.
        if (sodium_init() < 0) return fail(win32::gen_failure);
        // A failed load is not cached, so the next call tries again.
        if (!secret_) {
            auto s = load_or_create_secret(path_);
            if (!s) return lk::unexpected(s.error());
            secret_ = *s;
        }
        crypto_generichash_state st;
        // Keyed BLAKE2b with the secret as key, over the fixed context and then the entropy, so
        // the key depends on both.
        crypto_generichash_init(&st, secret_->data(), secret_->size(), out.key.size());
        crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(context.data()), context.size());
        crypto_generichash_update(&st, entropy.data(), entropy.size());
        crypto_generichash_final(&st, out.key.data(), out.key.size());
        // The hash state holds key-dependent data and is cleared too.
        sodium_memzero(&st, sizeof st);
        return lk::Ok{};
    }

    std::string path_;
    std::mutex mutex_;
    std::optional<Secret> secret_;
};

}  // namespace

std::unique_ptr<DataProtector> make_machine_protector(std::string secret_path) {
    return std::make_unique<MachineProtector>(std::move(secret_path));
}

}  // namespace platform::protect

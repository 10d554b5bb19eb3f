#include "lkwg/awg.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <cstring>

namespace lkwg {
namespace {

constexpr size_t initiation_len = 148;
constexpr size_t response_len = 92;
constexpr size_t cookie_reply_len = 64;
constexpr size_t mac_len = 16;

// Seeds of the cheap random source; any odd-looking non-zero values do.
constexpr uint64_t random_seed_mix = 0x9E3779B97F4A7C15ull;
constexpr uint64_t junk_length_mix = 0xD1B54A32D192ED03ull;

uint64_t now_ns() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t now_sec() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Non-cryptographic bytes: the peer never checks them.
void fill_random(uint8_t* out, size_t n) {
    uint64_t x = now_ns() ^ random_seed_mix;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 7;
        x ^= x >> 9;
        out[i] = static_cast<uint8_t>(x);
    }
}

uint32_t read_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void write_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct MessageForm {
    uint64_t prefix;
    HeaderRange range;
};

MessageForm form_of(const AwgParams& p, uint32_t type) {
    switch (type) {
        case 1:
            return {p.s1, p.h1};
        case 2:
            return {p.s2, p.h2};
        case 3:
            return {p.s3, p.h3};
        default:
            return {p.s4, p.h4};
    }
}

bool in_range(uint32_t v, HeaderRange r) {
    return v >= r.min && v <= r.max;
}

// The datagram of one i-list, built in OUT; its length was checked to fit.
size_t build_special(const SpecialPacket& packet, uint8_t* out) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static constexpr char digits[] = "0123456789";
    size_t at = 0;
    for (const auto& item : packet) {
        switch (item.tag) {
            case ItemTag::bytes:
                std::memcpy(out + at, item.bytes.data(), item.bytes.size());
                at += item.bytes.size();
                break;
            case ItemTag::time: {
                const auto t = static_cast<uint32_t>(now_sec());
                for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(t >> (8 * (3 - i)));
                at += 4;
                break;
            }
            case ItemTag::random:
                fill_random(out + at, item.count);
                at += item.count;
                break;
            case ItemTag::random_letters:
                fill_random(out + at, item.count);
                for (size_t i = 0; i < item.count; ++i)
                    out[at + i] = static_cast<uint8_t>(letters[out[at + i] % 52]);
                at += item.count;
                break;
            case ItemTag::random_digits:
                fill_random(out + at, item.count);
                for (size_t i = 0; i < item.count; ++i)
                    out[at + i] = static_cast<uint8_t>(digits[out[at + i] % 10]);
                at += item.count;
                break;
            case ItemTag::zeros:
                std::memset(out + at, 0, item.count);
                at += item.count;
                break;
            case ItemTag::empty:
                break;
        }
    }
    return at;
}

void send_before_initiation(DatagramSink& sink, std::span<uint8_t> scratch, const AwgParams& p) {
    for (const auto* packet : {&p.i1, &p.i2, &p.i3, &p.i4, &p.i5}) {
        if (!*packet || special_packet_length(**packet) > max_datagram) continue;
        sink.send(scratch.first(build_special(**packet, scratch.data())));
    }
    const uint64_t lo = std::min<uint64_t>(p.jmin, max_datagram);
    const uint64_t hi = std::min<uint64_t>(p.jmax, max_datagram);
    const uint64_t width = hi > lo ? hi - lo : 1;
    for (uint64_t i = 0; i < p.jc; ++i) {
        uint64_t x = i ^ now_ns() ^ junk_length_mix;
        x ^= x << 13;
        x ^= x >> 7;
        const size_t len = lo + x % width;
        fill_random(scratch.data(), len);
        sink.send(scratch.first(len));
    }
}

}  // namespace

bool awg_enabled(const AwgParams& p) {
    static const AwgParams defaults{};
    return p.jc != 0 || p.jmin != 0 || p.jmax != 0 || p.s1 != 0 || p.s2 != 0 || p.s3 != 0 || p.s4 != 0 ||
           p.h1 != defaults.h1 || p.h2 != defaults.h2 || p.h3 != defaults.h3 || p.h4 != defaults.h4 || p.i1 ||
           p.i2 || p.i3 || p.i4 || p.i5;
}

void recompute_mac1(std::span<uint8_t> message, const Key& public_key) {
    const size_t n = message.size();
    if (n != initiation_len && n != response_len) return;
    uint8_t mac_key[32];
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned key_len = 0;
    const bool hashed = md != nullptr && EVP_DigestInit_ex(md, EVP_blake2s256(), nullptr) == 1 &&
                        EVP_DigestUpdate(md, "mac1----", 8) == 1 &&
                        EVP_DigestUpdate(md, public_key.data(), public_key.size()) == 1 &&
                        EVP_DigestFinal_ex(md, mac_key, &key_len) == 1;
    EVP_MD_CTX_free(md);
    if (!hashed) return;

    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    size_t out_size = mac_len;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_END};
    uint8_t out[mac_len];
    size_t out_len = 0;
    if (ctx != nullptr && EVP_MAC_init(ctx, mac_key, sizeof mac_key, params) == 1 &&
        EVP_MAC_update(ctx, message.data(), n - 2 * mac_len) == 1 &&
        EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == mac_len) {
        std::memcpy(message.data() + n - 2 * mac_len, out, mac_len);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

void send_to_network(DatagramSink& sink, std::span<const uint8_t> d, std::span<uint8_t> scratch,
                     const AwgParams& p, const Key& peer_public_key) {
    const size_t n = d.size();
    const uint32_t type = n >= 4 ? read_le32(d.data()) : 0;
    if (p.jc != 0 && p.jmax != 0 && type == 1) send_before_initiation(sink, scratch, p);

    if (!awg_enabled(p) || type < 1 || type > 4) {
        sink.send(d);
        return;
    }
    const MessageForm form = form_of(p, type);
    if (form.prefix > max_datagram - n) {
        sink.send(d);
        return;
    }
    const auto s = static_cast<size_t>(form.prefix);
    const uint64_t width = uint64_t{form.range.max} - form.range.min + 1;
    const auto v = static_cast<uint32_t>(form.range.min + (width == 1 ? 0 : now_ns() % width));
    fill_random(scratch.data(), s);
    std::memcpy(scratch.data() + s, d.data(), n);
    write_le32(scratch.data() + s, v);
    if (type == 1 || type == 2) recompute_mac1(scratch.subspan(s, n), peer_public_key);
    sink.send(scratch.first(s + n));
}

std::optional<std::span<uint8_t>> receive_from_network(std::span<uint8_t> d, const AwgParams& p,
                                                       const Key& own_public_key) {
    const size_t len = d.size();
    if (len < 4 || !awg_enabled(p)) return d;
    auto fits = [&](uint32_t type, bool exact, size_t body) -> bool {
        const MessageForm form = form_of(p, type);
        if (form.prefix > len || len - form.prefix < body) return false;
        if (exact && len - form.prefix != body) return false;
        return in_range(read_le32(d.data() + form.prefix), form.range);
    };
    auto take = [&](uint32_t type) {
        auto msg = d.subspan(static_cast<size_t>(form_of(p, type).prefix));
        write_le32(msg.data(), type);
        if (type == 1 || type == 2) recompute_mac1(msg, own_public_key);
        return msg;
    };
    if (fits(1, true, initiation_len)) return take(1);
    if (fits(2, true, response_len)) return take(2);
    if (fits(3, true, cookie_reply_len)) return take(3);
    if (fits(4, false, 4)) return take(4);
    return std::nullopt;
}

}  // namespace lkwg

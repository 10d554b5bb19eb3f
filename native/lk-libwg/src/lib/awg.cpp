/*
 * Reshapes WireGuard datagrams on their way to and from the network using the AWG parameters. On
 * the way out, a handshake initiation can be preceded by i-list packets and junk datagrams, and
 * each of the four message types gets a random prefix of s1..s4 bytes with its type word replaced
 * by a value from h1..h4. On the way in, the datagram is matched against those forms and the plain
 * message is restored in place. MAC1 covers the type word, so both directions recompute it for
 * initiations and responses. When awg_enabled is false, datagrams pass through unchanged.
 */
#include "lkwg/awg.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

#include "wg/engine.h"

namespace lkwg {
namespace {

// Seeds of the cheap random source; any odd-looking non-zero values do.
constexpr uint64_t random_seed_mix = 0x9E3779B97F4A7C15ull;
constexpr uint64_t junk_length_mix = 0xD1B54A32D192ED03ull;

// A clock set before the epoch gives 0 rather than wrapping to a huge unsigned value.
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
    // The seed changes with the clock on each call. Each output byte is the low 8 bits of the
    // state after one shift-xor round.
    uint64_t x = now_ns() ^ random_seed_mix;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 7;
        x ^= x >> 9;
        out[i] = static_cast<uint8_t>(x);
    }
}

// Little-endian, as WireGuard type words are: bytes 01 00 00 00 give 1.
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

// Callers pass only types 1 to 4, so the default branch serves type 4.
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

// Both ends are inclusive: {5, 5} admits only 5.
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
                // Seconds are written big-endian, unlike the little-endian type words, and cut to
                // their low 32 bits.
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

// Runs only when send_to_network sees jc and jmax both nonzero, so i-packets are never sent
// otherwise. Scratch must hold max_datagram bytes.
void send_before_initiation(DatagramSink& sink, std::span<uint8_t> scratch, const AwgParams& p) {
    for (const auto* packet : {&p.i1, &p.i2, &p.i3, &p.i4, &p.i5}) {
        // An unset i-list, or one longer than max_datagram, is skipped. The saturated length from
        // special_packet_length keeps this check sound.
        if (!*packet || special_packet_length(**packet) > max_datagram) continue;
        sink.send(scratch.first(build_special(**packet, scratch.data())));
    }
    const uint64_t lo = std::min<uint64_t>(p.jmin, max_datagram);
    const uint64_t hi = std::min<uint64_t>(p.jmax, max_datagram);
    // Lengths fall in lo..hi-1: with jmin 10 and jmax 50 the width is 40, giving lengths 10 to 49.
    // When hi <= lo, every junk datagram is lo bytes.
    const uint64_t width = hi > lo ? hi - lo : 1;
    for (uint64_t i = 0; i < p.jc; ++i) {
        // Mixing in i gives different lengths within one call even when the clock reads the same.
        uint64_t x = i ^ now_ns() ^ junk_length_mix;
        x ^= x << 13;
        x ^= x >> 7;
        const size_t len = lo + x % width;
        fill_random(scratch.data(), len);
        sink.send(scratch.first(len));
    }
}

}  // namespace

// Any nonzero junk or prefix setting, any header range other than those of a value-initialized
// AwgParams, or any i-list turns AWG on.
bool awg_enabled(const AwgParams& p) {
    static const AwgParams defaults{};
    return p.jc != 0 || p.jmin != 0 || p.jmax != 0 || p.s1 != 0 || p.s2 != 0 || p.s3 != 0 || p.s4 != 0 ||
           p.h1 != defaults.h1 || p.h2 != defaults.h2 || p.h3 != defaults.h3 || p.h4 != defaults.h4 || p.i1 ||
           p.i2 || p.i3 || p.i4 || p.i5;
}

// The type word is covered by MAC1, so a rewritten message needs its MAC1 made again; MAC2 stays.
void recompute_mac1(std::span<uint8_t> message, const Key& public_key) {
    wg::write_mac1(message, public_key);
}

void send_to_network(DatagramSink& sink, std::span<const uint8_t> d, std::span<uint8_t> scratch,
                     const AwgParams& p, const Key& peer_public_key) {
    const size_t n = d.size();
    // Fewer than 4 bytes gives type 0, which passes unchanged below.
    const uint32_t type = n >= 4 ? read_le32(d.data()) : 0;
    if (p.jc != 0 && p.jmax != 0 && type == 1) send_before_initiation(sink, scratch, p);

    if (!awg_enabled(p) || type < 1 || type > 4) {
        sink.send(d);
        return;
    }
    const MessageForm form = form_of(p, type);
    // A message whose prefix would push it past max_datagram is sent in its plain form.
    if (form.prefix > max_datagram - n) {
        sink.send(d);
        return;
    }
    const auto s = static_cast<size_t>(form.prefix);
    // The width is computed in 64 bits, so the full range 0..UINT32_MAX gives 2^32 without
    // overflow. A range of 100-103 gives width 4 and v = 100 + ns % 4.
    const uint64_t width = uint64_t{form.range.max} - form.range.min + 1;
    const auto v = static_cast<uint32_t>(form.range.min + (width == 1 ? 0 : now_ns() % width));
    fill_random(scratch.data(), s);
    // The message is copied after the prefix, and then its own type word is overwritten with v.
    std::memcpy(scratch.data() + s, d.data(), n);
    write_le32(scratch.data() + s, v);
    // Only initiations and responses carry MAC1 here. It is computed over the message without its
    // prefix, as the receiver checks it.
    if (type == 1 || type == 2) recompute_mac1(scratch.subspan(s, n), peer_public_key);
    sink.send(scratch.first(s + n));
}

// Rewrites D in place and returns the span of the restored message, or nullopt when no form
// matches.
std::optional<std::span<uint8_t>> receive_from_network(std::span<uint8_t> d, const AwgParams& p,
                                                       const Key& own_public_key) {
    const size_t len = d.size();
    if (len < 4 || !awg_enabled(p)) return d;
    auto fits = [&](uint32_t type, bool exact, size_t body) -> bool {
        const MessageForm form = form_of(p, type);
        // The prefix plus a body of at least BODY bytes must fit. When EXACT is set, the length
        // must match exactly, which types 1 to 3 require; transport messages only need their
        // 4-byte type word.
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
    // The sender's MAC1 covers the type word it wrote: checked before the word is put back and
    // MAC1 made again for it, so that only a sender who knows our public key reaches the
    // handshake, as in plain WireGuard. A form whose MAC1 fails does not fit.
    auto mac1_holds = [&](uint32_t type) {
        const auto msg = d.subspan(static_cast<size_t>(form_of(p, type).prefix));
        const auto mac = wg::compute_mac1(msg, own_public_key);
        // MAC1 is the 16 bytes starting 32 bytes before the end, ahead of MAC2 in WireGuard's
        // layout. CRYPTO_memcmp compares them in constant time.
        return mac && CRYPTO_memcmp(mac->data(), msg.data() + msg.size() - 32, mac->size()) == 0;
    };
    // Forms are tried in order 1, 2, 3, 4, and the first match wins, so with overlapping ranges a
    // datagram that passes as an initiation is taken as one. Types 3 and 4 get no MAC1 check.
    if (fits(1, true, wg::initiation_size) && mac1_holds(1)) return take(1);
    if (fits(2, true, wg::response_size) && mac1_holds(2)) return take(2);
    if (fits(3, true, wg::cookie_reply_size)) return take(3);
    if (fits(4, false, 4)) return take(4);
    // A datagram that fits no form is dropped.
    return std::nullopt;
}

}  // namespace lkwg

// Any configuration text: the parse ends with one of its fixed error texts or with a record
// that keeps the record's rules, and the same text parses the same way twice. Each value reader
// is also fed the whole input as one value. Run it without a network (unshare -n): an endpoint
// given as a host name would otherwise be looked up.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lkwg/config.h"

namespace {

constexpr std::array<std::string_view, 11> texts{
    "missing private_key",      "missing public_key",   "missing endpoint", "invalid hex key",
    "invalid base64 key",       "key must be 32 bytes", "invalid endpoint", "invalid awg number",
    "invalid awg header range", "invalid awg ipacket",  "invalid hex bytes"};

void known_text(const std::string& error) {
    for (auto t : texts) {
        if (error == t) return;
    }
    std::abort();
}

void check_packet(const std::optional<lkwg::SpecialPacket>& p) {
    if (!p) return;
    if (p->empty()) std::abort();
    (void)lkwg::special_packet_length(*p);
}

bool same_endpoint(const lkwg::Endpoint& a, const lkwg::Endpoint& b) {
    return a.len == b.len && std::memcmp(&a.addr, &b.addr, a.len) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto config = lkwg::parse_config(text);
    auto again = lkwg::parse_config(text);
    if (bool(config) != bool(again)) std::abort();
    if (!config) {
        known_text(config.error());
        if (config.error() != again.error()) std::abort();
    } else {
        const auto& c = *config;
        if (c.persistent_keepalive && *c.persistent_keepalive == 0) std::abort();
        for (const auto* h : {&c.awg.h1, &c.awg.h2, &c.awg.h3, &c.awg.h4}) {
            if (h->min > h->max) std::abort();
        }
        for (const auto* p : {&c.awg.i1, &c.awg.i2, &c.awg.i3, &c.awg.i4, &c.awg.i5}) check_packet(*p);
        const auto& d = *again;
        if (c.private_key != d.private_key || c.peer_public_key != d.peer_public_key ||
            c.preshared_key != d.preshared_key || c.persistent_keepalive != d.persistent_keepalive ||
            !(c.awg == d.awg) || !same_endpoint(c.endpoint, d.endpoint)) {
            std::abort();
        }
    }

    if (auto k = lkwg::parse_key(text); !k) known_text(k.error());
    if (auto n = lkwg::parse_awg_usize(text); !n) known_text(n.error());
    if (auto n = lkwg::parse_awg_u32(text); !n) known_text(n.error());
    if (auto h = lkwg::parse_header_range(text); !h) {
        known_text(h.error());
    } else if (h->min > h->max) {
        std::abort();
    }
    if (auto p = lkwg::parse_special_packet(text); !p) {
        known_text(p.error());
    } else {
        check_packet(*p);
    }
    return 0;
}

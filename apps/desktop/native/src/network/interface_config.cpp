/*
 * Sets the tunnel interface's MTU and DNS servers, reads each one back, and records the confirmed
 * values in the SessionNetwork. verify_network later compares fresh readbacks against those stored
 * values, then runs the firewall check it is given. A mismatch at either time fails with a
 * readback error. The file also converts interface GUIDs to and from the 36-character text kept in
 * the journal.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

#include "base/utf8.h"
#include "errors/error_texts.h"
#include "network/network.h"

using errors::Code;
using errors::Known;

namespace network {

std::string journal_guid_text(const platform::Guid& guid) {
    const std::string braced = platform::guid_text(guid);
    // Drops the first and last character of guid_text's form, leaving the 36-character text that
    // guid_from_journal_text parses.
    return braced.substr(1, braced.size() - 2);
}

std::optional<platform::Guid> guid_from_journal_text(std::string_view text) {
    // 8-4-4-4-12 hex digits: the dashes at fixed places, 32 digits between them.
    constexpr size_t dashes[] = {8, 13, 18, 23};
    // 36 is 32 hex digits plus 4 dashes; any other length is refused.
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = std::find(std::begin(dashes), std::end(dashes), i) != std::end(dashes);
        // A dash must appear at exactly positions 8, 13, 18 and 23 and nowhere else.
        if (dash != (text[i] == '-')) return std::nullopt;
        if (dash) continue;
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        digits += text[i];
    }
    const auto hex = [&](size_t from, size_t count) {
        // Only checked hex digits, at most 8 of them, are converted, so stoull cannot overflow or
        // throw here.
        return std::stoull(digits.substr(from, count), nullptr, 16);
    };
    platform::Guid g;
    g.data1 = static_cast<uint32_t>(hex(0, 8));
    g.data2 = static_cast<uint16_t>(hex(8, 4));
    g.data3 = static_cast<uint16_t>(hex(12, 4));
    // The last 16 digits become data4 two at a time: digits 16–17 give data4[0], and so on up to
    // 30–31.
    for (size_t i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(hex(16 + 2 * i, 2));
    return g;
}

ipc::ServiceError dns_error(Code code, const platform::PlatformError& error) {
    // A nonzero os_error is preferred; otherwise the platform code is reported.
    if (error.os_error != 0) return errors::io(code, error.os_error);
    return errors::win32(code, error.code);
}

ipc::Result<std::string> join_dns_servers(const std::vector<IpAddress>& servers) {
    if (servers.empty()) return ipc::fail(errors::known(Known::invalid_dns_empty));
    std::string text;
    for (const auto& s : servers) text += (text.empty() ? "" : ",") + ip_text(s);
    return text;
}

ipc::Result<std::string> read_interface_dns(platform::dns::DnsSettings& dns,
                                            const platform::Guid& interface_guid) {
    auto servers = dns.get_name_servers(interface_guid);
    if (!servers) return ipc::fail(dns_error(Code::dns_read_failed, servers.error()));
    // An interface with no name servers reads back as an empty string, not an error.
    if (!*servers) return std::string();
    if (!base::utf8::valid(**servers)) {
        return ipc::fail(errors::known(Known::dns_decode_failed));
    }
    return std::move(**servers);
}

ipc::Result<DnsConfigured> configure_interface(Platform& p, SessionNetwork& s, uint64_t tunnel_luid,
                                               const ipc::PeerConfig& config) {
    if (auto set = p.links.set_mtu(tunnel_luid, config.mtu); !set) {
        return ipc::fail(errors::win32(Code::interface_update_failed, set.error().code));
    }
    auto mtu = p.links.get_mtu(tunnel_luid);
    if (!mtu) return ipc::fail(errors::win32(Code::interface_verify_failed, mtu.error().code));
    // A set that reports success but reads back a different MTU still fails.
    if (*mtu != config.mtu) return ipc::fail(errors::bare(Code::mtu_readback_mismatch));
    // Stored only after the readback matches, since verify_network treats a missing expected value
    // as a mismatch.
    s.expected_mtu = *mtu;

    std::vector<IpAddress> servers;
    for (const auto& entry : config.dns) {
        auto a = parse_ip_address(entry);
        // One unparsable entry fails the whole configuration before any DNS setting is touched.
        if (!a) return ipc::fail(errors::bare(Code::invalid_dns));
        servers.push_back(*a);
    }
    auto guid = platform::netcfg::guid_from_luid_checked(tunnel_luid);
    if (!guid) return ipc::fail(errors::win32(Code::interface_guid_failed, guid.error().code));
    auto text = join_dns_servers(servers);
    if (!text) return ipc::fail(std::move(text).error());
    if (auto set = p.dns.set_name_servers(*guid, *text); !set) {
        return ipc::fail(dns_error(Code::dns_set_failed, set.error()));
    }
    auto back = read_interface_dns(p.dns, *guid);
    if (!back) return ipc::fail(std::move(back).error());
    // The readback must equal the written text exactly, so reordered or reformatted servers count
    // as a mismatch.
    if (*back != *text) {
        return ipc::fail(errors::dns_readback_mismatch(*back));
    }
    s.expected_dns = *text;
    return DnsConfigured{journal_guid_text(*guid)};
}

ipc::Result<> verify_network(Platform& p, const SessionNetwork& s,
                             const std::function<ipc::Result<>()>& verify_firewall) {
    // Each route this session added must still be readable from the table.
    for (const auto& [prefix, row] : s.added_routes) {
        if (auto back = p.routes.get(row); !back) {
            return ipc::fail(errors::win32(Code::route_verify_failed, back.error().code));
        }
    }
    if (!s.tunnel_luid) return ipc::fail(errors::bare(Code::tunnel_luid_missing));
    auto mtu = p.links.get_mtu(*s.tunnel_luid);
    if (!mtu) return ipc::fail(errors::win32(Code::interface_verify_failed, mtu.error().code));
    // A missing expected MTU fails the same way as a wrong one.
    if (!s.expected_mtu || *mtu != *s.expected_mtu)
        return ipc::fail(errors::bare(Code::mtu_readback_mismatch));
    auto guid = platform::netcfg::guid_from_luid_checked(*s.tunnel_luid);
    if (!guid) return ipc::fail(errors::win32(Code::interface_guid_failed, guid.error().code));
    auto dns = read_interface_dns(p.dns, *guid);
    if (!dns) return ipc::fail(std::move(dns).error());
    if (!s.expected_dns || *dns != *s.expected_dns)
        return ipc::fail(errors::bare(Code::dns_readback_mismatch));
    // The firewall check runs last and is skipped when no function is given.
    return verify_firewall ? verify_firewall() : ipc::Result<>{};
}

}  // namespace network

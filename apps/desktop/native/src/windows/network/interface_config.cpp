/*
 * Applies and checks the tunnel interface's MTU and DNS servers. configure_interface sets each
 * value, reads it back and fails on any difference, and records the confirmed values in
 * SessionNetwork as expected_mtu and expected_dns. verify_network later re-reads the session's
 * routes, the MTU and the DNS and compares them with those recorded values, then runs an optional
 * firewall check. The DNS servers travel as one comma-joined string, and the interface GUID goes
 * to the journal without braces.
 */
#include <cstdio>

#include "base/utf8.h"
#include "windows/ipc/error_texts.h"
#include "windows/network/network.h"

namespace network {

std::string journal_guid_text(const platform::Guid& guid) {
    const std::string braced = platform::guid_text(guid);
    // Drops the first and last characters of the braced text, so "{A-B}" becomes "A-B".
    return braced.substr(1, braced.size() - 2);
}

ipc::Result<std::string> join_dns_servers(const std::vector<IpAddress>& servers) {
    if (servers.empty()) return ipc::fail(ipc::known_error(ipc::Known::invalid_dns_empty));
    std::string text;
    for (const auto& s : servers) text += (text.empty() ? "" : ",") + ip_text(s);
    return text;
}

ipc::Result<std::string> read_interface_dns(platform::dns::DnsSettings& dns,
                                            const platform::Guid& interface_guid) {
    // An error means the read failed. An empty optional means no servers are set and becomes "".
    // Text that is not valid UTF-8 is rejected.
    auto servers = dns.get_name_servers(interface_guid);
    if (!servers) return ipc::fail(ipc::win32_error("dns_read_failed", servers.error().code));
    if (!*servers) return std::string();
    if (!base::utf8::valid(**servers)) {
        return ipc::fail(ipc::known_error(ipc::Known::dns_decode_failed));
    }
    return std::move(**servers);
}

ipc::Result<DnsConfigured> configure_interface(Platform& p, SessionNetwork& s, uint64_t tunnel_luid,
                                               const ipc::PeerConfig& config) {
    // The MTU is set and read back before DNS, so an MTU mismatch fails without touching DNS.
    if (auto set = p.links.set_mtu(tunnel_luid, config.mtu); !set) {
        return ipc::fail(ipc::win32_error("interface_update_failed", set.error().code));
    }
    auto mtu = p.links.get_mtu(tunnel_luid);
    if (!mtu) return ipc::fail(ipc::win32_error("interface_verify_failed", mtu.error().code));
    if (*mtu != config.mtu) return ipc::fail(ipc::service_error_code("mtu_readback_mismatch"));
    s.expected_mtu = *mtu;

    std::vector<IpAddress> servers;
    // Every entry is parsed before DNS is changed, so one bad entry leaves the interface's DNS as
    // it was.
    for (const auto& entry : config.dns) {
        auto a = parse_ip_address(entry);
        if (!a) return ipc::fail(ipc::service_error_code("invalid_dns"));
        servers.push_back(*a);
    }
    auto guid = platform::netcfg::guid_from_luid_checked(tunnel_luid);
    if (!guid) return ipc::fail(ipc::win32_error("interface_guid_failed", guid.error().code));
    auto text = join_dns_servers(servers);
    if (!text) return ipc::fail(std::move(text).error());
    if (auto set = p.dns.set_name_servers(*guid, *text); !set) {
        return ipc::fail(ipc::win32_error("dns_set_failed", set.error().code));
    }
    auto back = read_interface_dns(p.dns, *guid);
    if (!back) return ipc::fail(std::move(back).error());
    // The read-back is compared as an exact string, so servers returned reordered or reformatted
    // count as a mismatch.
    if (*back != *text) {
        return ipc::fail(ipc::dns_readback_mismatch(*back));
    }
    s.expected_dns = *text;
    return DnsConfigured{journal_guid_text(*guid)};
}

ipc::Result<> verify_network(Platform& p, const SessionNetwork& s,
                             const std::function<ipc::Result<>()>& verify_firewall) {
    for (const auto& [prefix, row] : s.added_routes) {
        if (auto back = p.routes.get(row); !back) {
            return ipc::fail(ipc::win32_error("route_verify_failed", back.error().code));
        }
    }
    if (!s.tunnel_luid) return ipc::fail(ipc::service_error_code("tunnel_luid_missing"));
    auto mtu = p.links.get_mtu(*s.tunnel_luid);
    if (!mtu) return ipc::fail(ipc::win32_error("interface_verify_failed", mtu.error().code));
    // A missing expected value counts as a mismatch, as does a different one.
    if (!s.expected_mtu || *mtu != *s.expected_mtu)
        return ipc::fail(ipc::service_error_code("mtu_readback_mismatch"));
    auto guid = platform::netcfg::guid_from_luid_checked(*s.tunnel_luid);
    if (!guid) return ipc::fail(ipc::win32_error("interface_guid_failed", guid.error().code));
    auto dns = read_interface_dns(p.dns, *guid);
    if (!dns) return ipc::fail(std::move(dns).error());
    if (!s.expected_dns || *dns != *s.expected_dns)
        return ipc::fail(ipc::service_error_code("dns_readback_mismatch"));
    // An empty function means there is no firewall check, which counts as success.
    return verify_firewall ? verify_firewall() : ipc::Result<>{};
}

}  // namespace network

#pragma once
// What the connect tests share beside the machine of fakes: the codes the fakes fail with, the
// journal read back as a list of kinds, and the rows the tests seed.
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/win_error.h"
#include "connect/fake_world.h"
#include "service/journal/journal.h"

namespace connect_test {

namespace fw = platform::firewall;
namespace nc = platform::netcfg;
namespace rt = platform::route;
namespace dn = platform::dns;

// What the faults fail with: a route, interface or DNS call refused, a row that is not there, the
// filtering engine refused.
inline constexpr uint32_t access_denied = platform::win32::access_denied;
inline constexpr uint32_t not_found = platform::win32::not_found;
inline constexpr uint32_t wfp_denied = fw::fwp::access_denied;

inline std::vector<std::string> journal_kinds(const std::string& path) {
    std::vector<std::string> kinds;
    auto records = journal::read_journal(path);
    if (!records) return {"unreadable"};
    for (const auto& r : *records) {
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, journal::TunnelStarted>) kinds.push_back("tunnel_started");
                if constexpr (std::is_same_v<T, journal::RouteAdded>) kinds.push_back(x.prefix);
                if constexpr (std::is_same_v<T, journal::DnsSet>) kinds.push_back("dns_set");
                if constexpr (std::is_same_v<T, journal::WfpInstalled>) kinds.push_back("wfp_installed");
            },
            r);
    }
    return kinds;
}

inline const std::vector<std::string> full_journal = {"tunnel_started", "203.0.113.7/32", "10.0.0.0/8",
                                                      "172.16.0.0/12",  "192.168.0.0/16", "wfp_installed",
                                                      "0.0.0.0/1",      "128.0.0.0/1",    "dns_set"};

// A route through the physical gateway with metric 1.
inline rt::RouteRow physical_route(const FakeWorld& w, platform::Ipv4 destination, uint8_t prefix_length) {
    rt::RouteRow row;
    row.interface_luid = w.physical_luid;
    row.destination = destination;
    row.prefix_length = prefix_length;
    row.next_hop = w.gateway;
    row.metric = 1;
    return row;
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace connect_test

#pragma once
// What the connect, the health check, the undo and the recovery reach beyond the service: the
// network layers, the resolver, the tunnel library, the adapter library, the probes and the clock.
// The program binds the real ones; tests bind fakes, so that any call can be made to fail.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lkwg/tunnel.h"
#include "base/ip_address.h"
#include "platform/dns.h"
#include "platform/firewall.h"
#include "platform/route_watch.h"
#include "service/timings.h"
#include "errors/service_error.h"
#include "network/network.h"

namespace service {

// The adapter name the tunnel is started with, and the one recovery looks for.
inline constexpr std::string_view adapter_name = "Larkspire";

using TunnelStarter = std::function<lk::Expected<lkwg::TunnelHandle, std::string>(
    const std::string& library, const std::string& adapter, std::string_view ipv4,
    lkwg::TunnelConfig config)>;

// What the recovery found when it looked for a leftover adapter by name.
enum class LeftoverAdapter { none, closed, busy };
// Loads the adapter library by full path, opens the adapter by name and closes it again; the
// error is the loader's text.
using LeftoverCloser = std::function<lk::Expected<LeftoverAdapter, std::string>(const std::string& library,
                                                                                std::string_view name)>;

struct Clock {
    std::function<uint64_t()> unix_seconds;  // 0 when the clock is before 1970
    std::function<std::chrono::steady_clock::time_point()> steady;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Sleeps like `sleep` but ends early once the tunnel's last handshake differs from SEEN; when
    // unset, `sleep` serves.
    std::function<void(std::chrono::milliseconds, lkwg::TunnelCounters&, uint64_t seen)> pause_for_handshake =
        {};
};
Clock system_clock();

// The health check's probes, each given the time it may take: the site's addresses through the
// tunnel's name servers, then its root page from those addresses.
struct Probes {
    std::function<ipc::Result<std::vector<platform::IpAddress>>(std::chrono::milliseconds limit)> dns;
    std::function<ipc::Result<>(const std::vector<platform::IpAddress>& addresses, std::chrono::milliseconds limit)>
        https;
};

// How the service steers the tunnel's datagrams onto the network that leads out: the tunnel
// library's calls, which tests replace to see them.
struct TunnelSteering {
    std::function<std::optional<std::string>(lkwg::TunnelHandle&, uint64_t interface_luid)> bind =
        lkwg::bind_way_out;
    std::function<std::optional<std::string>(lkwg::TunnelHandle&, uint64_t interface_luid)> reconnect =
        lkwg::reconnect_way_out;
    std::function<std::optional<uint32_t>(const lkwg::TunnelHandle&)> source = lkwg::tunnel_source_address;
};

// Opens the watch of route, link and address changes that a tunnel follows while it is up.
using ChangeWatchOpener = std::function<platform::PResult<std::unique_ptr<platform::route::ChangeWatch>>()>;

struct ConnectPlatform {
    network::Platform net;
    platform::firewall::FilterPlatform& firewall;
    network::Resolver resolver;
    TunnelStarter start_tunnel;
    LeftoverCloser close_leftover_adapter;
    Probes probes;
    Clock clock;
    // The desktop program the firewall lets through; empty: beside the running program.
    std::string desktop_program;
    // Called after each record of a connect is journaled, with its step's name, and with "removed"
    // once a teardown or a recovery removed the journal (a test build stops the process there).
    std::function<void(std::string_view step)> after_step;
    // How old a handshake may be and still count as fresh (exclusive); only a test build shortens
    // it, so that a lab need not wait minutes for a stale one.
    uint64_t fresh_limit_sec = handshake_fresh_limit_sec;
    TunnelSteering steering{};
    // None: the tunnel does not follow the network.
    ChangeWatchOpener watch_changes{};
};

// The adapter library opened through dlopen, as the tunnel library opens it.
LeftoverCloser adapter_library_closer();

// The real layers of this machine (or of the calling thread's namespace) and what they need.
struct LinuxPlatformOptions {
    platform::dns::LinuxDnsPaths dns;
    platform::firewall::LinuxFirewallOptions firewall;
    std::string site_host;  // empty: the build setting
    std::string site_url;   // empty: the build setting
    std::function<void(std::string_view step)> after_step;
};

class OwnedPlatform {
public:
    virtual ~OwnedPlatform() = default;
    virtual ConnectPlatform& view() = 0;
};
std::unique_ptr<OwnedPlatform> make_linux_platform(LinuxPlatformOptions options);

}  // namespace service

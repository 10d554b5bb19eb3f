/*
 * Builds the Linux network steps. LinuxPlatform owns the interface, route, DNS and filter backends
 * and bundles them, with the resolver, tunnel starter, probes and clock, into one ConnectPlatform
 * view. ConnectSteps turns each NetworkSteps call into the matching connect function over that
 * view, and OwningSteps keeps the owned platform alive beside the steps that refer to it.
 * make_network_steps wraps a view owned elsewhere; linux_network_steps builds and owns both.
 */
#include <thread>

#include "service/connect.h"
#include "service/event_log.h"
#include "network/probes.h"

namespace service {
namespace {

// Holds the platform by reference only, so whoever made it must keep the platform alive for as
// long as these steps are used.
class ConnectSteps : public NetworkSteps {
public:
    explicit ConnectSteps(ConnectPlatform& p) : p_(p) {}

    ipc::Result<> remove_own_firewall_objects() override { return firewall::remove_wfp(p_.firewall); }
    ipc::Result<> recover_from_journal(const std::string& journal, const std::string& tun_library) override {
        return service::recover_from_journal(p_, journal, tun_library);
    }
    ipc::Result<> bring_up_session(TunnelSession& session, const ipc::PeerConfig& config) override {
        return service::bring_up_session(p_, session, config);
    }
    ipc::Result<> wait_for_handshake(TunnelSession& session) override {
        return service::wait_for_handshake(p_, session);
    }
    ipc::Result<> teardown_session(TunnelSession& session) override {
        return service::teardown_session(p_, session);
    }
    ipc::TunnelStats read_tunnel_stats(const TunnelSession& session) override {
        // A session without a tunnel reports zeroed counters instead of failing.
        return session.tunnel ? service::read_tunnel_stats(*session.tunnel) : ipc::TunnelStats{};
    }
    ipc::TunnelStatus reported_status(TunnelSession& session) override {
        return service::reported_status(p_, session);
    }
    std::unique_ptr<platform::route::ChangeWatch> watch_network() override {
        // No opener, or an opener that fails, both give null, which the dispatcher takes as "do
        // not follow"; the opener's error is dropped here.
        if (!p_.watch_changes) return nullptr;
        auto watch = p_.watch_changes();
        return watch ? std::move(*watch) : nullptr;
    }
    ipc::Result<> follow_network(TunnelSession& session) override {
        // The filters first: a way out that moved is then followed by the set in force.
        service::keep_filters(p_, session);
        return service::follow_network(p_, session);
    }
    void end_app_permit(TunnelSession& session) override {
        // Kept when it cannot be deleted: the read-back then still finds what is there.
        if (session.installed_mode.app_permit && firewall::remove_app_permit(p_.firewall, session.installed_mode))
            session.installed_mode.app_permit = false;
        // The base call clears app_in_group even when the permit could not be deleted and stays
        // marked as installed.
        NetworkSteps::end_app_permit(session);
    }

private:
    ConnectPlatform& p_;
};

class OwningSteps : public ConnectSteps {
public:
    // The view is taken before owned_ gets the pointer; the heap object does not move, so the
    // reference kept by the base stays valid while owned_ holds it.
    explicit OwningSteps(std::unique_ptr<OwnedPlatform> owned)
        : ConnectSteps(owned->view()), owned_(std::move(owned)) {}

private:
    std::unique_ptr<OwnedPlatform> owned_;
};

class LinuxPlatform : public OwnedPlatform {
public:
    // Members are built in declaration order: links_, routes_, dns_ and firewall_ come before
    // view_, which takes references to them, so that order must be kept.
    explicit LinuxPlatform(LinuxPlatformOptions o)
        : links_(platform::netcfg::make_linux_interface_config()),
          routes_(platform::route::make_linux_route_table()),
          dns_(platform::dns::make_linux_dns_settings(o.dns, {},
                                                      [](const platform::PlatformError& e) {
                                                          // A failed DNS rewrite in the backend is only logged
                                                          // as dns_set_failed; nothing is returned to stop the
                                                          // work.
                                                          event_log::write_failure(
                                                              event_log::Failure::dns_rewrite,
                                                              network::dns_error(errors::Code::dns_set_failed, e));
                                                      })),
          firewall_(platform::firewall::make_linux_filter_platform(o.firewall)),
          view_{network::Platform{*links_, *routes_, *dns_},
                *firewall_,
                network::system_resolver(),
                [](const std::string& library, const std::string& adapter, std::string_view ipv4,
                   lkwg::TunnelConfig config) {
                    return lkwg::start_tunnel(library, adapter, ipv4, std::move(config));
                },
                adapter_library_closer(),
                Probes{[host = o.site_host.empty() ? network::site_host() : o.site_host](
                           std::chrono::milliseconds limit) { return network::dns_probe(host, limit); },
                       [url = o.site_url.empty() ? network::site_url() : o.site_url](
                           const std::vector<platform::IpAddress>& addresses, std::chrono::milliseconds limit) {
                           return network::https_probe(url, limit, addresses);
                       }},
                system_clock(),
                {},
                std::move(o.after_step)} {
        // The change-watch opener is set here so that watch_network can open one on Linux.
        view_.watch_changes = platform::route::open_linux_change_watch;
    }

    ConnectPlatform& view() override { return view_; }

private:
    std::unique_ptr<platform::netcfg::InterfaceConfig> links_;
    std::unique_ptr<platform::route::RouteTable> routes_;
    std::unique_ptr<platform::dns::DnsSettings> dns_;
    std::unique_ptr<platform::firewall::FilterPlatform> firewall_;
    ConnectPlatform view_;
};

}  // namespace

// Wall time in whole seconds, a steady clock for intervals, a plain sleep, and a handshake wait
// whose result is discarded.
Clock system_clock() {
    return Clock{[]() -> uint64_t {
                     const auto since = std::chrono::system_clock::now().time_since_epoch();
                     const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
                     // A clock set before the epoch gives negative seconds, e.g. -5; that becomes
                     // 0 instead of wrapping to a huge unsigned value.
                     return secs < 0 ? 0 : static_cast<uint64_t>(secs);
                 },
                 [] { return std::chrono::steady_clock::now(); },
                 [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
                 [](std::chrono::milliseconds pause, lkwg::TunnelCounters& counters, uint64_t seen) {
                     (void)lkwg::wait_for_handshake_change(counters, seen, pause);
                 }};
}

std::unique_ptr<OwnedPlatform> make_linux_platform(LinuxPlatformOptions options) {
    return std::make_unique<LinuxPlatform>(std::move(options));
}

std::unique_ptr<NetworkSteps> make_network_steps(ConnectPlatform& platform) {
    return std::make_unique<ConnectSteps>(platform);
}

std::unique_ptr<NetworkSteps> linux_network_steps(LinuxPlatformOptions options) {
    return std::make_unique<OwningSteps>(make_linux_platform(std::move(options)));
}

}  // namespace service

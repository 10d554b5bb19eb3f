/*
 * Builds a whole machine of fakes for the connect sequence and records every call the service
 * makes, so tests can read back what happened. FakeWorld owns the fakes and a ConnectPlatform
 * whose callbacks capture `this`, so the platform always refers to the world that holds it. The
 * constructor wires the socket steering, resets the shared adapter library, adds the physical
 * interface and its best route through the gateway, allows the desktop program in the firewall,
 * and teaches the DNS fake which interfaces still exist. The clock moves only when the wait
 * sleeps, and a set number of sleeps writes the handshake time into the counters of the latest
 * tunnel. `session()` and `peer()` give each test the same key, paths and default config.
 */
#pragma once
// A machine made of fakes for the connect sequence: one physical interface with a gateway, a
// routing table, DNS settings, a filtering engine, a resolver, a tunnel start that hands back a
// handle whose counters the test writes, probes with planned answers, a clock that moves only
// when the wait sleeps, and the fake adapter library for the recovery's leftover adapter.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fake_dns.h"
#include "platform/fake_firewall.h"
#include "platform/fake_netcfg.h"
#include "platform/fake_route.h"
#include "platform/lktun_fake.h"
#include "service/connect.h"
#include "support/temp_folder.h"

namespace connect_test {

using platform::make_ipv4;

// The fake adapter library, loaded once; the service's closer dlopens the same file.
struct FakeAdapterLibrary {
    // dlopen of a path that is already loaded returns the same library, so its adapters and fault
    // plan are shared by every world in the process. That is why the constructor resets it.
    void* handle = dlopen(LKTUN_FAKE_PATH, RTLD_NOW | RTLD_LOCAL);
    template <class Fn>
    Fn* call(const char* name) {
        // The symbol is looked up by name on each call, with no caching.
        return reinterpret_cast<Fn*>(dlsym(handle, name));
    }
    void reset() { call<LkTunFakeResetFn>("LkTunFakeReset")(); }
    void add_adapter(const char* name) { call<LkTunFakeAddAdapterFn>("LkTunFakeAddAdapter")(name); }
    LkTunFakeFaultPlan& faults() { return *call<LkTunFakeFaultsFn>("LkTunFakeFaults")(); }
    uint64_t count(int what) { return call<LkTunFakeCountFn>("LkTunFakeCount")(what); }
};

inline std::string endpoint_text(const lkwg::Endpoint& e) {
    if (e.family() != AF_INET) return "not ipv4";
    const auto* in = reinterpret_cast<const sockaddr_in*>(&e.addr);
    return platform::ipv4_text(platform::Ipv4{ntohl(in->sin_addr.s_addr)}) + ":" +
           std::to_string(ntohs(in->sin_port));
}

// The same path is put in `firewall.programs` and handed to the platform, so the firewall fake
// knows the program the service names.
inline const std::string desktop_program = "/opt/larkspire/larkspire_desktop";
// Used as the default peer's server public key, so it appears unchanged in the tunnel text.
inline const std::string server_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct FakeWorld {
    platform::netcfg::FakeInterfaceConfig links;
    platform::route::FakeRouteTable routes;
    platform::dns::FakeDnsSettings dns;
    platform::firewall::FakeFilterPlatform firewall;
    FakeAdapterLibrary adapter_library;
    test_support::TempFolder folder;

    // Zero until the constructor adds the physical interface; `tunnel_luid` is set again on every
    // tunnel start.
    uint64_t physical_luid = 0;
    uint64_t tunnel_luid = 0;
    platform::Ipv4 gateway = make_ipv4(192, 168, 1, 1);
    platform::Ipv4 endpoint_ip = make_ipv4(203, 0, 113, 7);

    // What the fakes outside the layers were asked, and what they answer.
    std::vector<std::string> resolved_hosts;
    // When set, the resolver still records the host, then fails with this text.
    std::optional<std::string> resolver_error;
    std::optional<std::string> tunnel_start_error;
    std::vector<std::string> tunnel_texts;  // endpoint and keepalive the tunnel was started with
    std::vector<std::string> tunnel_addresses;
    // Replaced on each start. The sleep callback writes the handshake time into the latest
    // counters.
    std::shared_ptr<lkwg::TunnelCounters> counters;
    std::shared_ptr<lkwg::StopFlag> tunnel_stop;  // a stopped tunnel's adapter is gone
    int tunnels_started = 0;
    // Answers are used front first, and an empty queue answers Ok. The counters count every probe,
    // planned or not.
    std::deque<ipc::Result<>> dns_probe_answers, https_probe_answers;
    int dns_probes = 0, https_probes = 0;
    // What a passing DNS probe finds; what each probe was given.
    std::vector<platform::IpAddress> site_addresses{platform::IpAddress::of(platform::make_ipv4(10, 77, 0, 1))};
    std::vector<std::chrono::milliseconds> dns_probe_limits, https_probe_limits;
    std::vector<std::vector<platform::IpAddress>> https_probe_addresses;
    std::function<void()> on_tunnel_start;  // runs inside the start (a test changes the world there)
    std::vector<std::string> steps;
    // The tunnel socket as the service steers it: the interfaces it was tied to and connected
    // through again, and the source address it sends from.
    std::vector<uint64_t> tied_to, reconnected_through;
    // Starts as the best route's source. A reconnect replaces it with the current way's IPv4
    // source, or leaves it empty.
    std::optional<uint32_t> socket_source = platform::make_ipv4(192, 168, 1, 20).value;

    // The clock: the wait's sleeps move it; unix time follows.
    std::chrono::steady_clock::time_point steady_now{};
    // Unix time is this base plus the whole seconds the steady clock has moved.
    uint64_t unix_base = 1'700'000'000;
    int sleeps = 0;
    // Written into the counters when the wait has slept this often (-1: never).
    int handshake_after_sleeps = 0;

    // Initialized in the order of ConnectPlatform's fields: network, firewall, resolver, tunnel
    // start, closer, probes, clock, program and step hook.
    service::ConnectPlatform platform{
        network::Platform{links, routes, dns},
        firewall,
        [this](const std::string& host) -> lk::Expected<std::vector<network::IpAddress>, std::string> {
            resolved_hosts.push_back(host);
            if (resolver_error) return lk::unexpected(*resolver_error);
            return std::vector<network::IpAddress>{network::IpAddress::of(endpoint_ip)};
        },
        [this](const std::string& library, const std::string& adapter, std::string_view ipv4,
               lkwg::TunnelConfig config) -> lk::Expected<lkwg::TunnelHandle, std::string> {
            // This runs before the error check, so a test's change to the world happens even on a
            // start that fails.
            if (on_tunnel_start) on_tunnel_start();
            if (tunnel_start_error) return lk::unexpected(*tunnel_start_error);
            (void)library;
            (void)adapter;
            tunnel_addresses.emplace_back(ipv4);
            tunnel_texts.push_back(endpoint_text(config.endpoint) + " keepalive " +
                                   std::to_string(config.persistent_keepalive.value_or(0)));
            ++tunnels_started;
            // Each start adds another interface with MTU 1420 and overwrites `tunnel_luid`.
            tunnel_luid = links.add("Larkspire", 9, platform::if_type_tunnel, 1420);
            lkwg::TunnelHandle h;
            h.luid = tunnel_luid;
            // The counters and stop flag are shared between the handle and the world, so a test
            // can write handshakes and see stops.
            h.counters = counters = std::make_shared<lkwg::TunnelCounters>();
            h.stop = tunnel_stop = std::make_shared<lkwg::StopFlag>();
            // With `handshake_after_sleeps` at 0 the handshake is there at once. The sleep
            // callback handles any positive count, and -1 never matches because `sleeps` only
            // counts up from 0.
            if (handshake_after_sleeps == 0) counters->last_handshake_sec = unix_now();
            return h;
        },
        service::adapter_library_closer(),
        service::Probes{[this](std::chrono::milliseconds limit) -> ipc::Result<std::vector<platform::IpAddress>> {
                            dns_probe_limits.push_back(limit);
                            // A planned failure is passed on; otherwise the probe finds
                            // `site_addresses`.
                            if (auto r = next_answer(dns_probe_answers, dns_probes); !r)
                                return ipc::fail(std::move(r).error());
                            return site_addresses;
                        },
                        [this](const std::vector<platform::IpAddress>& addresses,
                               std::chrono::milliseconds limit) -> ipc::Result<> {
                            https_probe_limits.push_back(limit);
                            https_probe_addresses.push_back(addresses);
                            return next_answer(https_probe_answers, https_probes);
                        }},
        service::Clock{[this] { return unix_now(); }, [this] { return steady_now; },
                       [this](std::chrono::milliseconds d) {
                           steady_now += d;
                           ++sleeps;
                           // Without a started tunnel there are no counters to write.
                           if (counters && sleeps == handshake_after_sleeps)
                               counters->last_handshake_sec = unix_now();
                       }},
        desktop_program,
        [this](std::string_view step) { steps.emplace_back(step); }};

    FakeWorld() {
        // Three callbacks: tie the socket to an interface, reconnect through one, and report the
        // source address.
        platform.steering = {[this](lkwg::TunnelHandle&, uint64_t luid) -> std::optional<std::string> {
                                 tied_to.push_back(luid);
                                 return std::nullopt;
                             },
                             [this](lkwg::TunnelHandle&, uint64_t luid) -> std::optional<std::string> {
                                 reconnected_through.push_back(luid);
                                 socket_source.reset();
                                 if (routes.way && routes.way->source_is_ipv4)
                                     socket_source = routes.way->source.value;
                                 return std::nullopt;
                             },
                             [this](const lkwg::TunnelHandle&) { return socket_source; }};
        adapter_library.reset();
        // The physical interface gets index 2 and MTU 1500.
        physical_luid = links.add("eth0", 2, platform::if_type_ethernet, 1500);
        platform::route::BestRoute best;
        best.row.interface_luid = physical_luid;
        best.row.next_hop = gateway;
        best.source = make_ipv4(192, 168, 1, 20);
        routes.best = best;
        firewall.programs = {desktop_program};
        // A GUID exists if it is derived from some known LUID. The tunnel's interface counts as
        // gone once its stop flag is set; an unknown GUID gives false.
        dns.interface_exists = [this](const std::string& guid) {
            for (const auto& [luid, _] : links.interfaces) {
                if (platform::guid_text(platform::guid_from_luid(luid)) != guid) continue;
                return !(luid == tunnel_luid && tunnel_stop && tunnel_stop->stop);
            }
            return false;
        };
    }

    uint64_t unix_now() const {
        // For example, after sleeps totalling 2500 ms, duration_cast truncates to 2 s, giving
        // 1'700'000'002.
        return unix_base +
               static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(steady_now.time_since_epoch()).count());
    }

    // Counts the probe, then returns the oldest planned answer, or Ok if none is left.
    static ipc::Result<> next_answer(std::deque<ipc::Result<>>& answers, int& count) {
        ++count;
        if (answers.empty()) return ipc::Ok{};
        auto r = std::move(answers.front());
        answers.pop_front();
        return r;
    }

    std::string journal() const { return folder.path + "/Larkspire/recovery.jsonl"; }
    std::string tun_library() const { return LKTUN_FAKE_PATH; }

    service::TunnelSession session() const {
        std::array<uint8_t, 32> key{};
        // Bytes 1 through 32 give a fixed key, so the tunnel text is the same on every run.
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
        return service::new_session(identity::PrivateKey(key), tun_library(), journal());
    }

    // The defaults have a host-name endpoint, two public name servers, a full-tunnel allowed-IP,
    // keepalive 25 and MTU 1280.
    static ipc::PeerConfig peer(bool kill_switch = true, bool allow_lan = true) {
        ipc::PeerConfig c;
        c.tunnel_ip = "10.66.0.2/32";
        c.dns = {"9.9.9.9", "1.1.1.1"};
        c.endpoint = "vpn.example.test:51820";
        c.server_public_key = server_key;
        c.allowed_ips = {"0.0.0.0/0"};
        c.persistent_keepalive = 25;
        c.mtu = 1280;
        c.kill_switch_enabled = kill_switch;
        c.allow_lan = allow_lan;
        return c;
    }

    // Nothing of a connect is left on the machine.
    bool clean() const {
        // The journal and the tunnel adapter are not covered here; tests check the journal on its
        // own.
        return routes.routes.empty() && dns.servers.empty() && firewall.state.providers.empty() &&
               firewall.state.sublayers.empty() && firewall.state.filters.empty();
    }
    bool journal_exists() const { return std::filesystem::exists(journal()); }
};

}  // namespace connect_test

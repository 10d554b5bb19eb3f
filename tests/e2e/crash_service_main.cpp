// The service program with a kill hook for the crash tests: the real layers, each call of a
// connect, a teardown, a rollback or a recovery that changes the machine (tunnel start, route add
// and remove, firewall commit and delete, MTU, DNS set and clear, the sweep of vanished
// interfaces' name servers) passing a numbered point before and after it, each journaled
// record and the journal's removal a point after it, and each step of following another
// program's rewrite of the resolver file a point. Points count from the connect's first change
// on; with $LK_E2E_FROM_START set they count from the program's start, so that the start-up
// recovery and the cleanup verb have points too. Every point is appended to $LK_E2E_STEP_LOG
// ("N name"); at point $LK_E2E_CRASH_AT (or the first point named $LK_E2E_CRASH_AT_STEP) the
// process stops itself with SIGKILL, as a power cut would stop it. At point $LK_E2E_TEAR_AT it first cuts the
// journal's last line in half, as a cut during the write would leave it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "service/connect.h"
#include "service/service_paths.h"
#include "service/service_program.h"
#include "network/probes.h"

namespace {

std::string journal_path;

void tear_last_line() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(journal_path, ec);
    if (ec || size < 2) return;
    // The last line without its second half and its line feed.
    const int fd = open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text(size, '\0');
    (void)!read(fd, text.data(), size);
    close(fd);
    const size_t start = text.rfind('\n', size - 2);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    std::filesystem::resize_file(journal_path, from + (size - from) / 2, ec);
}

void point(std::string_view name) {
    static bool connecting = std::getenv("LK_E2E_FROM_START") != nullptr;
    static long count = 0;
    connecting = connecting || name == "before tunnel start";
    if (!connecting) return;
    ++count;
    if (const char* log = std::getenv("LK_E2E_STEP_LOG")) {
        const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string line = std::to_string(count) + " " + std::string(name) + "\n";
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
    const auto here = [&](const char* variable) {
        const char* at = std::getenv(variable);
        return at && std::atol(at) == count;
    };
    if (here("LK_E2E_TEAR_AT")) tear_last_line();
    const char* step = std::getenv("LK_E2E_CRASH_AT_STEP");
    if (here("LK_E2E_CRASH_AT") || here("LK_E2E_TEAR_AT") || (step && name == step)) kill(getpid(), SIGKILL);
}

template <class F>
auto around(const char* name, F&& call) {
    point(std::string("before ") + name);
    auto result = call();
    point(std::string("after ") + name);
    return result;
}

namespace rt = platform::route;
namespace nc = platform::netcfg;
namespace dn = platform::dns;
namespace fw = platform::firewall;

class Routes final : public rt::RouteTable {
public:
    explicit Routes(rt::RouteTable& real) : real_(real) {}
    platform::PResult<rt::BestRoute> best_route(platform::Ipv4 d) override { return real_.best_route(d); }
    platform::PResult<rt::BestRoute> way_out(platform::Ipv4 d, uint64_t avoided) override {
        return real_.way_out(d, avoided);
    }
    platform::PResult<void> add(const rt::RouteRow& row) override {
        return around("route add", [&] { return real_.add(row); });
    }
    platform::PResult<rt::RouteRow> get(const rt::RouteRow& key) override { return real_.get(key); }
    // A remove changes the machine only when the route is there: a recovery after a crash finds
    // the tunnel's routes gone with the tunnel.
    platform::PResult<void> remove(const rt::RouteRow& key) override {
        if (!real_.get(key)) return real_.remove(key);
        return around("route remove", [&] { return real_.remove(key); });
    }
    platform::PResult<std::vector<rt::RouteRow>> own_routes() override { return real_.own_routes(); }

private:
    rt::RouteTable& real_;
};

class Links final : public nc::InterfaceConfig {
public:
    explicit Links(nc::InterfaceConfig& real) : real_(real) {}
    platform::PResult<uint64_t> luid_from_index(uint32_t i) override { return real_.luid_from_index(i); }
    platform::PResult<uint64_t> luid_from_name(std::string_view n) override {
        return real_.luid_from_name(n);
    }
    platform::PResult<std::string> name_from_luid(uint64_t l) override { return real_.name_from_luid(l); }
    platform::PResult<void> set_ipv4_address(uint64_t l, platform::Ipv4 a) override {
        return around("address", [&] { return real_.set_ipv4_address(l, a); });
    }
    platform::PResult<void> set_link_up(uint64_t l) override {
        return around("link up", [&] { return real_.set_link_up(l); });
    }
    platform::PResult<void> set_mtu(uint64_t l, uint32_t mtu) override {
        return around("mtu", [&] { return real_.set_mtu(l, mtu); });
    }
    platform::PResult<uint32_t> get_mtu(uint64_t l) override { return real_.get_mtu(l); }

private:
    nc::InterfaceConfig& real_;
};

class Dns final : public dn::DnsSettings {
public:
    explicit Dns(dn::DnsSettings& real) : real_(real) {}
    platform::PResult<void> set_name_servers(const platform::Guid& g,
                                             const std::optional<std::string>& servers) override {
        return around(servers ? "dns set" : "dns clear", [&] { return real_.set_name_servers(g, servers); });
    }
    platform::PResult<std::optional<std::string>> get_name_servers(const platform::Guid& g) override {
        return real_.get_name_servers(g);
    }
    platform::PResult<void> clear_vanished_interfaces() override {
        return around("dns clear vanished", [&] { return real_.clear_vanished_interfaces(); });
    }

private:
    dn::DnsSettings& real_;
};

class Engine final : public fw::Engine {
public:
    explicit Engine(std::unique_ptr<fw::Engine> real) : real_(std::move(real)) {}
    platform::PResult<void> transaction_begin() override {
        auto begun = real_->transaction_begin();
        in_transaction_ = in_transaction_ || begun.has_value();
        return begun;
    }
    platform::PResult<void> transaction_commit() override {
        in_transaction_ = false;
        return around("firewall commit", [&] { return real_->transaction_commit(); });
    }
    platform::PResult<void> transaction_abort() override {
        in_transaction_ = false;
        return real_->transaction_abort();
    }
    platform::PResult<void> add_provider(const fw::Provider& p) override { return real_->add_provider(p); }
    platform::PResult<void> add_sublayer(const fw::Sublayer& s) override { return real_->add_sublayer(s); }
    platform::PResult<void> add_filter(const fw::Filter& f) override { return real_->add_filter(f); }
    platform::PResult<void> delete_filter(const platform::Guid& k) override {
        return deleting([&] { return real_->get_filter(k).has_value(); },
                        [&] { return real_->delete_filter(k); });
    }
    // The sublayer has no read of its own; it stands as long as its provider does.
    platform::PResult<void> delete_sublayer(const platform::Guid& k) override {
        return deleting([&] { return real_->get_provider(firewall::provider_key).has_value(); },
                        [&] { return real_->delete_sublayer(k); });
    }
    platform::PResult<void> delete_provider(const platform::Guid& k) override {
        return deleting([&] { return real_->get_provider(k).has_value(); },
                        [&] { return real_->delete_provider(k); });
    }
    platform::PResult<fw::Provider> get_provider(const platform::Guid& k) override {
        return real_->get_provider(k);
    }
    platform::PResult<fw::Filter> get_filter(const platform::Guid& k) override {
        return real_->get_filter(k);
    }
    platform::PResult<std::vector<fw::SetEntry>> read_set() override { return real_->read_set(); }

private:
    // A delete changes the machine at once outside a transaction, and only when there is
    // something to delete: a connect first deletes objects that are not there, and a
    // transaction's deletes take effect at its commit.
    template <class Present, class Delete>
    platform::PResult<void> deleting(Present&& present, Delete&& call) {
        if (in_transaction_ || !present()) return call();
        return around("firewall delete", call);
    }

    std::unique_ptr<fw::Engine> real_;
    bool in_transaction_ = false;
};

class Firewall final : public fw::FilterPlatform {
public:
    explicit Firewall(fw::FilterPlatform& real) : real_(real) {}
    platform::PResult<std::unique_ptr<fw::Engine>> open_engine() override {
        auto engine = real_.open_engine();
        if (!engine) return platform::fail(engine.error().code);
        return std::unique_ptr<fw::Engine>(std::make_unique<Engine>(std::move(*engine)));
    }
    platform::PResult<std::string> app_id_from_file_name(const std::string& path) override {
        return real_.app_id_from_file_name(path);
    }

private:
    fw::FilterPlatform& real_;
};

// The real layers of the calling thread's namespace, each behind its kill points.
struct CrashPlatform {
    explicit CrashPlatform(const dn::LinuxDnsPaths& dns_paths)
        : real_links(nc::make_linux_interface_config()),
          real_routes(rt::make_linux_route_table()),
          real_dns(dn::make_linux_dns_settings(dns_paths, [](std::string_view step) { point(step); })),
          real_firewall(fw::make_linux_filter_platform({})),
          links(*real_links),
          routes(*real_routes),
          dns(*real_dns),
          firewall(*real_firewall) {}

    std::unique_ptr<nc::InterfaceConfig> real_links;
    std::unique_ptr<rt::RouteTable> real_routes;
    std::unique_ptr<dn::DnsSettings> real_dns;
    std::unique_ptr<fw::FilterPlatform> real_firewall;
    Links links;
    Routes routes;
    Dns dns;
    Firewall firewall;
    service::ConnectPlatform view{
        network::Platform{links, routes, dns},
        firewall,
        network::system_resolver(),
        [](const std::string& library, const std::string& adapter, std::string_view ipv4,
           lkwg::TunnelConfig config) {
            return around("tunnel start",
                          [&] { return lkwg::start_tunnel(library, adapter, ipv4, std::move(config)); });
        },
        service::adapter_library_closer(),
        service::Probes{[](std::chrono::milliseconds limit) { return network::dns_probe(network::site_host(), limit); },
                        [](const std::vector<platform::IpAddress>& addresses, std::chrono::milliseconds limit) {
                            return network::https_probe(network::site_url(), limit, addresses);
                        }},
        service::system_clock(),
        {},
        [](std::string_view step) { point("journal " + std::string(step)); }};
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    dn::LinuxDnsPaths dns_paths;
    if (auto paths = service::discover_paths()) {
        dns_paths.state_folder = paths->dns_state;
        journal_path = paths->journal;
    }
    CrashPlatform platform(dns_paths);
    platform.view.watch_changes = rt::open_linux_change_watch;
    return service::program_main(args, service::make_network_steps(platform.view));
}

#pragma once
// The native road as a user's machine runs it, inside a lab of tests/lab/lab.sh: the service
// installed into a folder of its own with its manifest and adapter library, started by the
// supervisor in the lab's client namespace, and real bridges driven through their standard streams.
// Everything a test makes lives under the lab's folder or in the lab's namespaces, which the lab
// removes on every exit; the classes here also clean up after themselves.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lk/unique_fd.h"
#include "support/child_process.h"

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test_support::CommandResult;
using test_support::event_limit;
using test_support::quote;
using test_support::shell;

// The lab this process runs in (its LAB_* variables).
struct Lab {
    std::string prefix, dir, ns_cli, ns_isp, ns_srv, wg_server_if;
    std::string endpoint, endpoint_ip, endpoint_port, gateway, phys_if, client_addr, dns, isp_dns;
    std::string inside_host, leak_addr, site_host, site_url, server_public_key, ca_bundle;
};
// Empty when the process was not started inside a lab.
std::optional<Lab> current_lab();
// The reason a lab test cannot run here (not root, no lab), or empty.
std::string lab_unavailable();

// --- commands

// A command in one of the lab's namespaces (through `ip netns exec`).
CommandResult in_ns(const std::string& ns, const std::string& command);
// The same with the lab CA trusted.
CommandResult in_cli_ca(const Lab& lab, const std::string& command);

// --- counters on the router

// One rule of the router's counting chain: what it matches, the counter it adds to, and whether
// it accepts there, so that later rules do not see what it counted.
struct CountRule {
    std::string match;
    std::string counter;
    bool accept = false;
};
// A table of the router's (the ISP namespace) whose chain counts what comes in before routing, the
// rules in order, with a named counter for each counter a rule names; EXTRA is more nft text for
// inside the table.
CommandResult add_router_counters(const Lab& lab, const std::string& table,
                                  const std::vector<CountRule>& rules, const std::string& extra = {});
// The table's packets per counter; none when it cannot be read.
std::map<std::string, uint64_t> router_counters(const Lab& lab, const std::string& table);
// The end of a burst: a datagram of UDP_LENGTH bytes to the endpoint from the client, as the
// tunnel's socket sends it (with its mark, which the kill switch lets out), until the router's
// TABLE counts it under COUNTER, so that it has seen everything sent before; false if it never did.
bool end_of_burst(const Lab& lab, const std::string& table, const std::string& counter, int udp_length);

// --- sockets made in a lab namespace (they stay in it), used from any thread

// An open descriptor of namespace NS, for setns.
lk::UniqueFd namespace_fd(const std::string& ns);
lk::UniqueFd socket_in(const std::string& ns, int family, int type);
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
// IP (IPv4 or IPv6 text) and PORT.
SocketAddress socket_address(const std::string& ip, uint16_t port);
// Waits until FD can be read, up to the event limit.
bool readable(int fd);

// --- files

std::string read_text(const std::string& path);
std::string sha256_file(const std::string& path);
// A fresh folder under the lab's folder.
std::string make_folder(const Lab& lab, const std::string& name);

// --- the installation: service, bridge, adapter library and manifest in one folder
struct Installation {
    std::string dir;        // the service's directory
    std::string data;       // ProgramData of the service
    std::string dns_state;  // its /run/larkspire
    std::string service() const { return dir + "/larkspire_vpn_service"; }
    std::string bridge() const { return dir + "/larkspire_desktop_core"; }
    std::string journal() const { return data + "/Larkspire/recovery.jsonl"; }
};

// A shell command as a client of the installation's service: in the client namespace, with the
// service's socket folder.
CommandResult as_client(const Installation& inst, const std::string& command);
// SERVICE_PROGRAM is the service's executable to install (the product's or a test build).
Installation install(const Lab& lab, const std::string& service_program);

// --- the service under the supervisor
// One at a time per installation: two would share its socket, journal and key store, and the
// second one's start-up recovery would undo the first one's tunnel. A second start while another
// service of the installation runs is refused (false, the reason in `log()`).
class Service {
public:
    Service(const Lab& lab, const Installation& inst, std::map<std::string, std::string> env = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts it and waits for READY; false (with the report in `log()`) when it never came.
    bool start();
    // Starts it beside the installation's running service, for the test of the service's own
    // refusal of a second instance; never counts as the installation's service.
    bool start_beside_running();
    // The supervisor's first report after the start: "READY", or how it ended ("EXIT 1", ...).
    const std::string& start_report() const { return start_report_; }
    // The supervisor's next report line.
    std::optional<std::string> next_report(std::chrono::milliseconds limit = event_limit);
    // Asks for an orderly stop and waits for the end; the supervisor's last line ("EXIT 0", ...).
    // A service that does not end within the limit is killed, so none outlives its object.
    std::string stop();
    // SIGKILL to the service process; waits for the supervisor's "SIGNAL 9".
    bool kill_hard();
    pid_t pid() const;  // the service process (the supervisor's child), or -1
    bool running() const { return supervisor_ != nullptr; }
    std::string log() const;  // the service's standard error

private:
    bool launch();
    void release_place();
    std::string finish();
    const Lab& lab_;
    const Installation& inst_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<test_support::ChildProcess> supervisor_;
    std::string log_path_;
    std::string start_report_;
    bool counted_ = false;  // holds the installation's place among the running services
};

// --- a bridge process: JSON lines on its standard input, answers on its standard output
class Bridge {
public:
    // The installed bridge (or PROGRAM), as user UID, in the lab's client namespace.
    explicit Bridge(const Installation& inst, uid_t uid = 0, const std::string& program = "");
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Writes one line and reads the answer line; a null value when none came.
    json ask(uint64_t id, const std::string& command, const json& payload = nullptr);
    std::optional<std::string> ask_line(const std::string& line);
    bool write_raw(const std::string& bytes);
    std::optional<std::string> read_line(std::chrono::milliseconds limit = event_limit);
    // Closes its input and waits for it to end: its exit code, -1 when it did not exit normally.
    int finish();
    std::string error_output() const;

private:
    std::unique_ptr<test_support::ChildProcess> child_;
    std::string err_path_;
};

// --- lab helpers
json peer_config(const Lab& lab, bool kill_switch, bool allow_lan,
                 const std::string& tunnel_ip = "10.66.0.2");
// Makes PUBLIC_KEY a peer of the lab's WireGuard server with the one address IP.
bool add_server_peer(const Lab& lab, const std::string& public_key, const std::string& ip = "10.66.0.2");
// The lab's tunnel DNS (10.66.0.1) and site (10.77.0.1) lie in a private range, which LAN access
// routes to the physical link. This gives the server side a resolver and a site address outside
// the private ranges, behind the tunnel (the server forwards the site address to the lab's HTTPS
// host), so that a connect with LAN access keeps its probes on the tunnel. Removed when it ends.
class PublicSite {
public:
    PublicSite(const Lab& lab, const std::string& folder);
    ~PublicSite();
    PublicSite(const PublicSite&) = delete;
    PublicSite& operator=(const PublicSite&) = delete;
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // A PeerConfig whose DNS is this resolver.
    json config(bool kill_switch, bool allow_lan) const;

    const std::string resolver = "100.64.53.1";
    const std::string address = "100.64.77.1";

private:
    const Lab& lab_;
    std::string pid_file_, table_, error_;
};

// What the service leaves on the client machine: routes, policy rules, filters, links, addresses,
// the resolver file and, given an installation, the files of its DNS layer's state folder with
// their contents.
struct NetworkSnapshot {
    std::string routes, policy_rules, rules, links, addresses, resolv_conf, dns_state;
    bool operator==(const NetworkSnapshot&) const = default;
};
NetworkSnapshot client_network(const Lab& lab, const Installation* inst = nullptr);
std::string describe_difference(const NetworkSnapshot& a, const NetworkSnapshot& b);

// What the service process holds.
struct ProcessFigures {
    int open_fds = 0;
    long rss_kib = 0;
    int threads = 0;
};
ProcessFigures process_figures(pid_t pid);

// Waits until the file at PATH holds a line equal to LINE (inotify on its folder).
bool wait_for_line_in_file(const std::string& path, const std::string& line,
                           std::chrono::milliseconds limit = event_limit);

}  // namespace e2e

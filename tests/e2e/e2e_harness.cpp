/*
 * Gives end-to-end tests a lab described by LAB_* environment variables, ways to run shell
 * commands and open sockets inside its network namespaces, counters on the router read back
 * through nft's JSON output, and an installation staged under the lab's folder. Service and Bridge
 * drive real processes through test_support::ChildProcess, talking over their standard streams.
 * Every Service in the process shares one registry of installation folders: start claims the
 * folder, and finish or a failed launch gives it back. install must run before a Service or Bridge
 * is built on its result, because both keep paths from it.
 */
#include "e2e/e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/socket_mark.h"
#include "lk/unique_fd.h"
#include "support/file_wait.h"
#include "support/installation.h"
#include "support/network_namespace.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

// An unset variable and an empty one both come back as "", so current_lab's emptiness checks treat
// them alike.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The pid and a per-process counter keep names apart across test processes sharing the lab folder
// and across calls in one process; the third call in pid 4321 with "e2e" gives "e2e-4321-2".
std::string unique_name(const std::string& name) {
    static std::atomic<int> counter{0};
    return name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The installations (by folder) whose service runs now.
std::set<std::string>& running_installations() {
    // A function-local static shared by every Service in the process, keyed by Installation::dir.
    static std::set<std::string> dirs;
    return dirs;
}

}  // namespace

std::optional<Lab> current_lab() {
    Lab l;
    l.prefix = env("LAB_PREFIX");
    l.ns_cli = env("LAB_NS_CLI");
    // Only the prefix, the client namespace and its /run/netns entry decide whether a lab exists;
    // the other fields are taken as they are and may be empty.
    if (l.prefix.empty() || l.ns_cli.empty() || !fs::exists("/run/netns/" + l.ns_cli)) return std::nullopt;
    l.dir = env("LAB_DIR");
    l.ns_isp = env("LAB_NS_ISP");
    l.ns_srv = env("LAB_NS_SRV");
    l.wg_server_if = env("LAB_WG_SERVER_IF");
    l.endpoint = env("LAB_ENDPOINT");
    l.endpoint_ip = env("LAB_ENDPOINT_IP");
    l.endpoint_port = env("LAB_ENDPOINT_PORT");
    l.gateway = env("LAB_GATEWAY");
    l.phys_if = env("LAB_PHYS_IF");
    l.client_addr = env("LAB_CLIENT_ADDR");
    l.dns = env("LAB_DNS");
    l.isp_dns = env("LAB_ISP_DNS");
    l.inside_host = env("LAB_INSIDE_HOST");
    l.leak_addr = env("LAB_LEAK_ADDR");
    l.site_host = env("LAB_SITE_HOST");
    l.site_url = env("LAB_SITE_URL");
    l.server_public_key = env("LAB_SERVER_PUBLIC_KEY");
    l.ca_bundle = env("LAB_CA_BUNDLE");
    return l;
}

std::string lab_unavailable() {
    // Root is checked first, so a non-root run reports that even when the lab variables are
    // missing too.
    if (geteuid() != 0) return "needs root: network namespaces, TUN, routes and nftables";
    if (!current_lab()) return "needs a lab: run through tests/e2e/e2e_run.sh (tests/lab/lab.sh run)";
    return {};
}

CommandResult in_ns(const std::string& ns, const std::string& command) {
    // The whole command goes to bash as one quoted argument, so its pipes, redirections and
    // semicolons run inside the namespace, not in the outer shell.
    return shell("ip netns exec " + quote(ns) + " bash -c " + quote(command));
}

CommandResult in_cli_ca(const Lab& lab, const std::string& command) {
    return shell(
        "ip netns exec " + quote(lab.ns_cli) + " unshare -m --propagation private sh -c " +
        quote("mount --bind " + quote(lab.ca_bundle) + " /etc/ssl/certs/ca-certificates.crt && " + command));
}

CommandResult add_router_counters(const Lab& lab, const std::string& table,
                                  const std::vector<CountRule>& rules, const std::string& extra) {
    std::string text = "table inet " + table + " {\n";
    std::vector<std::string> declared;
    for (const auto& r : rules) {
        // A counter named by several rules is declared once; in the leak test, for example, two
        // rules add to "v6".
        if (std::find(declared.begin(), declared.end(), r.counter) != declared.end()) continue;
        declared.push_back(r.counter);
        text += "  counter " + r.counter + " {}\n";
    }
    // Priority -300 places the chain at the start of prerouting, ahead of connection tracking at
    // -200.
    text += "  chain from_client {\n    type filter hook prerouting priority -300; policy accept;\n";
    for (const auto& r : rules)
        text += "    " + r.match + " counter name \"" + r.counter + "\"" + (r.accept ? " accept" : "") + "\n";
    // EXTRA lands inside the table after the counting chain, so it can declare further chains.
    text += "  }\n" + extra + "}";
    // The quoted heredoc delimiter keeps bash from expanding $ or backticks in the nft text.
    return in_ns(lab.ns_isp, "nft -f - <<'EOF'\n" + text + "\nEOF");
}

std::map<std::string, uint64_t> router_counters(const Lab& lab, const std::string& table) {
    std::map<std::string, uint64_t> packets;
    // With exceptions off, bad or empty output parses to a discarded value that is not an object,
    // so the map comes back empty.
    const json j =
        json::parse(in_ns(lab.ns_isp, "nft -j list counters table inet " + table).out, nullptr, false);
    if (!j.is_object()) return packets;
    for (const auto& item : j["nftables"]) {
        if (!item.contains("counter")) continue;
        const auto& k = item["counter"];
        // A counter without a name is stored under ""; a missing packet count reads as 0.
        packets[k.value("name", "")] = k.value("packets", uint64_t{0});
    }
    return packets;
}

bool end_of_burst(const Lab& lab, const std::string& table, const std::string& counter, int udp_length) {
    const lk::UniqueFd fd = socket_in(lab.ns_cli, AF_INET, SOCK_DGRAM);
    // The tunnel's socket mark lets this datagram through the kill switch exactly as the tunnel's
    // own traffic would be let through.
    const uint32_t mark = platform::tunnel_socket_mark;
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
    const auto to = socket_address(lab.endpoint_ip, static_cast<uint16_t>(std::stoi(lab.endpoint_port)));
    // The UDP length includes the 8-byte header: 1111 gives a 1103-byte payload, which the
    // router's "udp length 1111" rule matches.
    const std::string payload(static_cast<size_t>(udp_length - 8), 'm');
    // Up to 100 rounds 20 ms apart. A fresh datagram goes out each round, since a lost one is
    // never counted.
    for (int i = 0; i < 100; ++i) {
        (void)sendto(fd.get(), payload.data(), payload.size(), 0, to.get(), to.length);
        if (router_counters(lab, table)[counter] > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

CommandResult as_client(const Installation& inst, const std::string& command) {
    // The wrapper receives the installation's socket folder first, then bash with the quoted
    // command.
    return shell(quote(E2E_CLIENT_IN_LAB) + " " + quote(inst.dns_state) + " bash -c " + quote(command));
}

lk::UniqueFd namespace_fd(const std::string& ns) {
    // Gives an empty UniqueFd when the namespace has no /run/netns entry.
    return lk::UniqueFd(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
}

lk::UniqueFd socket_in(const std::string& ns, int family, int type) {
    const lk::UniqueFd netns = namespace_fd(ns);
    lk::UniqueFd fd;
    test_support::in_namespace(netns.get(),
                               [&] { fd = lk::UniqueFd(socket(family, type | SOCK_CLOEXEC, 0)); });
    return fd;
}

SocketAddress socket_address(const std::string& ip, uint16_t port) {
    SocketAddress a;
    // Any colon means IPv6 text, otherwise IPv4; storage starts zeroed, so the bytes past the
    // address stay zero.
    if (ip.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
        a.length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // poll returns 1 whenever revents is non-zero, which includes hangup and error, not only data;
    // a timeout (0) or a failure (-1) gives false.
    return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(event_limit).count())) == 1;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file reads as an empty string, without an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_file(const std::string& path) {
    const std::string bytes = read_text(path);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // The file is read whole into memory; the 32-byte SHA-256 digest becomes 64 lowercase hex
    // characters.
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

std::string make_folder(const Lab& lab, const std::string& name) {
    const std::string dir = lab.dir + "/" + unique_name(name);
    // create_directories throws std::filesystem::filesystem_error when it fails.
    fs::create_directories(dir);
    return dir;
}

Installation install(const Lab& lab, const std::string& service_program) {
    Installation inst;
    // Other users' bridges run from below the lab's folder: they may pass through it.
    chmod(lab.dir.c_str(), 0711);
    const std::string root = make_folder(lab, "e2e");
    inst.dir = root + "/install";
    inst.data = root + "/programdata";
    inst.dns_state = root + "/run-larkspire";
    for (const auto& d : {inst.data, inst.dns_state}) fs::create_directories(d);
    // Another user's bridge must be able to run the installed image (the staging opens its folder).
    chmod(root.c_str(), 0755);
    const std::string error = test_support::stage_native_installation(inst.dir, service_program);
    // Staging reports failure as a message, which becomes an exception so the test stops at
    // install.
    if (!error.empty()) throw std::runtime_error(error);
    return inst;
}

// --- Service

Service::Service(const Lab& lab, const Installation& inst, std::map<std::string, std::string> env)
    : lab_(lab), inst_(inst), env_(std::move(env)) {
    // The log lies beside programdata in the e2e root folder, under a name unique to this Service.
    log_path_ = inst.data + "/../" + unique_name("service") + ".log";
}

Service::~Service() {
    // Does nothing when the service never started or has already stopped.
    if (running()) stop();
}

bool Service::start() {
    // Refused when this object already runs, or when insert finds the folder already claimed by
    // another Service. counted_ stays false, so this object never erases the other's claim. The
    // reason is appended to the log that log() returns.
    if (running() || !running_installations().insert(inst_.dir).second) {
        std::ofstream(log_path_, std::ios::app)
            << "e2e harness: a service of " << inst_.dir << " still runs; stop it before the next start\n";
        return false;
    }
    // Set before launch, so both launch's failure path and finish give the claim back.
    counted_ = true;
    return launch();
}

bool Service::start_beside_running() {
    if (running()) return false;
    // counted_ is left as it is, so finishing this second instance leaves the first service's
    // claim in place.
    return launch();
}

void Service::release_place() {
    if (counted_) running_installations().erase(inst_.dir);
    counted_ = false;
}

bool Service::launch() {
    // The service wrapper gets the socket folder, the supervisor and the installed service
    // executable, in that order.
    test_support::Launch launch({E2E_SERVICE_IN_LAB, inst_.dns_state, E2E_SUPERVISOR, inst_.service()});
    launch.add_env("ProgramData=" + inst_.data).stderr_to(log_path_);
    // Constructor variables follow ProgramData.
    for (const auto& [k, v] : env_) launch.add_env(k + "=" + v);
    try {
        supervisor_ = std::make_unique<test_support::ChildProcess>(launch);
    } catch (const std::exception&) {
        // A failed spawn gives back the claim that start made.
        release_place();
        return false;
    }
    // The first line must arrive within event_limit. A line other than READY, such as "EXIT 1", is
    // kept in start_report_, and the supervisor stays set, so running() is still true and the
    // destructor still stops it.
    const auto line = next_report();
    start_report_ = line.value_or("");
    return line && *line == "READY";
}

std::optional<std::string> Service::next_report(std::chrono::milliseconds limit) {
    return supervisor_ ? supervisor_->read_line(limit) : std::nullopt;
}

std::string Service::finish() {
    std::string last;
    while (auto l = supervisor_->read_line()) last = *l;
    if (!supervisor_->output_ended()) {
        // Stuck past the limit: killed, so that it cannot hold the installation for the next run.
        if (const pid_t p = pid(); p > 0) kill(p, SIGKILL);
        while (auto l = supervisor_->read_line()) last = *l;
    }
    // The supervisor is reaped and reset before the claim is released, so a next start of the
    // installation only succeeds once this one is gone.
    supervisor_->close_input();
    (void)supervisor_->wait();
    supervisor_.reset();
    release_place();
    return last;
}

std::string Service::stop() {
    if (!running()) return {};
    (void)supervisor_->write("stop\n");
    return finish();
}

pid_t Service::pid() const {
    if (!supervisor_) return -1;
    const std::string self = std::to_string(supervisor_->pid());
    // The children file lists child pids separated by spaces; atol takes the first, so "5123 \n"
    // gives 5123. An empty or missing file gives -1.
    const std::string children = read_text("/proc/" + self + "/task/" + self + "/children");
    return children.empty() ? -1 : static_cast<pid_t>(std::atol(children.c_str()));
}

bool Service::kill_hard() {
    const pid_t p = pid();
    if (p <= 0) return false;
    kill(p, SIGKILL);
    // True only when the supervisor's last report says its child ended by signal 9.
    return finish() == "SIGNAL 9";
}

std::string Service::log() const {
    return read_text(log_path_);
}

// --- Bridge

Bridge::Bridge(const Installation& inst, uid_t uid, const std::string& program) {
    const std::string exe = program.empty() ? inst.bridge() : program;
    err_path_ = inst.data + "/../" + unique_name("bridge") + ".err";
    const auto lab = current_lab();
    const lk::UniqueFd netns(open(("/run/netns/" + lab->ns_cli).c_str(), O_RDONLY | O_CLOEXEC));
    // Without the namespace, child_ stays null and every method reports failure: write_raw false,
    // read_line nullopt, finish -1.
    if (!netns) return;
    try {
        // The bridge starts with an empty environment, uses the installation's socket folder and
        // runs as UID, with standard error going to err_path_.
        child_ = std::make_unique<test_support::ChildProcess>(test_support::Launch({exe})
                                                                  .with_env({})
                                                                  .in_netns(netns.get())
                                                                  .with_pipe_folder(inst.dns_state)
                                                                  .as_user(uid)
                                                                  .stderr_to(err_path_));
    } catch (const std::exception&) {
        child_.reset();
    }
}

Bridge::~Bridge() {
    // Reaps the bridge if it still runs; after an earlier finish this returns -1 at once.
    finish();
}

bool Bridge::write_raw(const std::string& bytes) {
    return child_ && child_->write(bytes);
}

std::optional<std::string> Bridge::read_line(std::chrono::milliseconds limit) {
    return child_ ? child_->read_line(limit) : std::nullopt;
}

std::optional<std::string> Bridge::ask_line(const std::string& line) {
    if (!write_raw(line + "\n")) return std::nullopt;
    return read_line();
}

json Bridge::ask(uint64_t id, const std::string& command, const json& payload) {
    json request = {{"id", id}, {"command", command}};
    // The payload key is sent only when a payload is given; the default nullptr leaves it out.
    if (!payload.is_null()) request["payload"] = payload;
    const auto line = ask_line(request.dump());
    // No answer gives json null; an answer that does not parse gives a discarded value, which is
    // not null.
    if (!line) return nullptr;
    return json::parse(*line, nullptr, false);
}

int Bridge::finish() {
    if (!child_) return -1;
    child_->close_input();
    // Output is drained after the input closes, so the bridge cannot block on a full pipe while it
    // is waited for.
    while (child_->read_line()) {
    }
    const auto status = child_->wait();
    child_.reset();
    return status ? test_support::exit_code(*status) : -1;
}

std::string Bridge::error_output() const {
    return read_text(err_path_);
}

// --- lab helpers

json peer_config(const Lab& lab, bool kill_switch, bool allow_lan, const std::string& tunnel_ip) {
    // The tunnel address gets /32 and all of IPv4 is routed through the tunnel.
    return {{"tunnel_ip", tunnel_ip + "/32"},
            {"dns", {lab.dns}},
            {"endpoint", lab.endpoint},
            {"server_public_key", lab.server_public_key},
            {"allowed_ips", {"0.0.0.0/0"}},
            {"persistent_keepalive", 25},
            {"mtu", 1420},
            {"kill_switch_enabled", kill_switch},
            {"allow_lan", allow_lan}};
}

bool add_server_peer(const Lab& lab, const std::string& public_key, const std::string& ip) {
    // True only when `wg set` exits with status 0.
    return in_ns(lab.ns_srv, "wg set " + quote(lab.wg_server_if) + " peer " + quote(public_key) +
                                 " allowed-ips " + quote(ip + "/32"))
               .status == 0;
}

PublicSite::PublicSite(const Lab& lab, const std::string& folder)
    : lab_(lab), pid_file_(folder + "/" + unique_name("public-dns") + ".pid"), table_(lab.prefix + "site") {
    // One && chain: the resolver address goes on the server's loopback, dnsmasq answers site_host
    // with `address` on that resolver alone, and a NAT table sends TCP 443 for `address` to
    // inside_host. The first failing step stops the rest.
    const auto r =
        in_ns(lab.ns_srv,
              "ip addr add " + resolver + "/32 dev lo && dnsmasq --no-resolv --no-hosts --bind-interfaces " +
                  "--listen-address=" + resolver + " --address=/" + lab.site_host + "/" + address +
                  " --user=root --pid-file=" + quote(pid_file_) + " && nft add table ip " + table_ +
                  " && nft add chain ip " + table_ +
                  " pre '{ type nat hook prerouting priority dstnat; }' && nft add rule ip " + table_ +
                  " pre ip daddr " + address + " tcp dport 443 dnat to " + lab.inside_host);
    // Falls back to a generic message when the failing command printed nothing.
    if (r.status != 0) error_ = r.out.empty() ? "setting up the public site failed" : r.out;
}

PublicSite::~PublicSite() {
    // Runs in the outer shell. [ -s ] skips the kill when dnsmasq never wrote its pid file.
    shell("[ -s " + quote(pid_file_) + " ] && kill $(cat " + quote(pid_file_) + ")");
    // The semicolon lets the table deletion run even when removing the address fails.
    in_ns(lab_.ns_srv, "ip addr del " + resolver + "/32 dev lo; nft delete table ip " + table_);
}

json PublicSite::config(bool kill_switch, bool allow_lan) const {
    json c = peer_config(lab_, kill_switch, allow_lan);
    // Only the DNS list is replaced; the rest comes from peer_config with its default tunnel
    // address.
    c["dns"] = {resolver};
    return c;
}

NetworkSnapshot client_network(const Lab& lab, const Installation* inst) {
    NetworkSnapshot s;
    // Standard error left out: `ip` may warn about a peer namespace another test is removing.
    s.routes =
        in_ns(lab.ns_cli, "{ ip -4 route show table all; ip -6 route show table all; } 2>/dev/null").out;
    s.policy_rules = in_ns(lab.ns_cli, "{ ip -4 rule show; ip -6 rule show; } 2>/dev/null").out;
    // Without counters: the filters count every packet while a tunnel is up.
    s.rules = in_ns(lab.ns_cli, "nft --stateless list ruleset 2>/dev/null").out;
    // Keeps only interface names: "2: eth0@if5: <...>" becomes " eth0".
    s.links = in_ns(lab.ns_cli, "ip -o link show 2>/dev/null | cut -d: -f2 | cut -d@ -f1").out;
    s.addresses = in_ns(lab.ns_cli, "ip -o addr show 2>/dev/null").out;
    // ip netns exec bind-mounts this file over /etc/resolv.conf inside the namespace; a missing
    // file reads as empty.
    s.resolv_conf = read_text("/etc/netns/" + lab.ns_cli + "/resolv.conf");
    if (inst) {
        // An empty folder is no change: the layer makes it once and keeps it.
        std::error_code ec;
        std::vector<std::string> files;
        // The error_code form means a missing DNS folder leaves dns_state empty instead of
        // throwing, and iteration stops at the first error.
        for (auto it = fs::recursive_directory_iterator(inst->data + "/Larkspire/dns", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file()) files.push_back(it->path().filename().string());
        }
        // Sorting by name makes the snapshot independent of directory iteration order.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) s.dns_state += f + ":\n" + read_text(inst->data + "/Larkspire/dns/" + f);
    }
    return s;
}

std::string describe_difference(const NetworkSnapshot& a, const NetworkSnapshot& b) {
    std::string d;
    const auto part = [&](const char* name, const std::string& x, const std::string& y) {
        // Only differing parts are written out, so an empty result means the two snapshots are
        // equal.
        if (x != y) d += std::string(name) + ":\n--- before\n" + x + "--- after\n" + y;
    };
    part("routes", a.routes, b.routes);
    part("policy rules", a.policy_rules, b.policy_rules);
    part("nft rules", a.rules, b.rules);
    part("links", a.links, b.links);
    part("addresses", a.addresses, b.addresses);
    part("resolv.conf", a.resolv_conf, b.resolv_conf);
    part("DNS state folder", a.dns_state, b.dns_state);
    return d;
}

ProcessFigures process_figures(pid_t pid) {
    ProcessFigures f;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    // Counts the entries of /proc/<pid>/fd; if that folder cannot be read, for example because the
    // process is gone, the count stays 0.
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); ++it)
        ++f.open_fds;
    std::istringstream status(read_text(proc + "/status"));
    for (std::string line; std::getline(status, line);) {
        // rfind at position 0 is a starts-with test. atol skips the whitespace after the label and
        // stops at " kB": "VmRSS:\t  10240 kB" gives 10240.
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
    }
    return f;
}

bool wait_for_line_in_file(const std::string& path, const std::string& line,
                           std::chrono::milliseconds limit) {
    return test_support::wait_for_file(
        path,
        [&] {
            // The whole file is read again on each check, so a line written in several pieces is
            // seen once it is complete.
            std::istringstream in(read_text(path));
            for (std::string l; std::getline(in, l);)
                if (l == line) return true;
            return false;
        },
        limit);
}

}  // namespace e2e

/*
 * Turns peer additions and removals into `wg set` command lines and runs them one at a time on a
 * single worker thread. add and remove only queue a Job under mu_ and wake the worker. work takes
 * jobs in queue order and runs the program outside that lock. For an addition it then records the
 * outcome in wg_peers under the shared context mutex, and after every job it calls the finish
 * callback. nextTunnelIp picks the peer's address from a server's subnet.
 */
#include "peers.h"

#include <spawn.h>
#include <sys/wait.h>

#include <iostream>

#include "base/ipv4.h"
#include "store.h"

extern char** environ;

namespace devbackend {

std::vector<std::string> wgSetArgs(const std::string& wgProgram, const std::string& ipProgram,
                                   const nlohmann::json& wg, const std::string& publicKey,
                                   const std::optional<std::string>& allowedIp) {
    std::vector<std::string> args;
    const std::string netns = wg.value("netns", "");
    if (!netns.empty()) args = {ipProgram, "netns", "exec", netns};
    args.insert(args.end(), {wgProgram, "set", wg.value("interface", ""), "peer", publicKey});
    if (allowedIp) {
        args.insert(args.end(), {"allowed-ips", *allowedIp + "/32"});
    } else {
        args.emplace_back("remove");
    }
    return args;
}

// posix_spawnp searches PATH for argv[0] and passes this process's environment. The c_str pointers
// stay valid because argv outlives the spawn. A child ended by a signal also yields -1.
int runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
    int status = 0;
    // waitpid is retried when a signal interrupts it. Any other failure gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> nextTunnelIp(const std::string& subnet, const std::vector<std::string>& used) {
    const size_t slash = subnet.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto base = platform::parse_ipv4(std::string_view(subnet).substr(0, slash));
    if (!base) return std::nullopt;
    // atoi reads the prefix length after the slash. Text that is not a number gives 0, which the
    // range check rejects.
    const int bits = std::atoi(subnet.c_str() + slash + 1);
    if (bits < 8 || bits > 30) return std::nullopt;
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    const std::uint32_t net = base->value & mask;
    const std::uint32_t last = (net | ~mask) - 1;  // below the broadcast address
    // used holds dotted text, so each candidate is rendered the same way before the linear lookup.
    for (std::uint32_t host = net + 2; host <= last; ++host) {
        const std::string text = platform::ipv4_text(platform::Ipv4{host});
        if (std::find(used.begin(), used.end(), text) == used.end()) return text;
    }
    return std::nullopt;
}

// worker_ is the last member declared, so mu_, cv_, jobs_ and the callback exist before the thread
// starts running work().
PeerProvisioner::PeerProvisioner(Context& ctx) : ctx_(ctx), worker_([this] { work(); }) {}

// The worker returns only once the queue is empty. Jobs queued before destruction therefore still
// run before join returns.
PeerProvisioner::~PeerProvisioner() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void PeerProvisioner::add(const std::string& peerId, const nlohmann::json& server,
                          const std::string& publicKey, const std::string& tunnelIp) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back({peerId, server.value("wg", nlohmann::json::object()), publicKey, tunnelIp});
    }
    cv_.notify_one();
}

void PeerProvisioner::remove(const nlohmann::json& server, const std::string& publicKey) {
    if (!server.contains("wg")) return;
    {
        std::lock_guard lock(mu_);
        // The empty peer id marks a removal, so work() skips the database update for it.
        jobs_.push_back({"", server["wg"], publicKey, std::nullopt});
    }
    cv_.notify_one();
}

void PeerProvisioner::work() {
    for (;;) {
        Job job;
        std::function<void(const std::string&, bool)> onFinished;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping with nothing left
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // The callback is copied under mu_, so setOnFinished can replace it while a job runs
            // outside the lock.
            onFinished = onFinished_;
        }
        const auto args =
            wgSetArgs(ctx_.settings.wgProgram, ctx_.settings.ipProgram, job.wg, job.publicKey, job.allowedIp);
        const int rc = runProgram(args);
        if (rc != 0) std::cerr << "devbackend: " << args.front() << " ... failed with " << rc << std::endl;
        // The status changes only while it is still 'pending', so a row already settled elsewhere
        // keeps its value.
        if (!job.peerId.empty()) {
            std::lock_guard lock(ctx_.mu);
            ctx_.db->query(
                "UPDATE wg_peers SET provision_status = ? WHERE id = ? AND provision_status = 'pending'",
                {std::string(rc == 0 ? "provisioned" : "failed"), job.peerId});
        }
        if (onFinished) onFinished(job.peerId, rc == 0);
    }
}

}  // namespace devbackend

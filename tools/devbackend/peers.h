#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devbackend {

struct Context;

// The argument list of one `wg set` on the server named in `server["wg"]` ({"interface", optional
// "netns"}): adds the peer with its /32, or removes it. Run without a shell.
std::vector<std::string> wgSetArgs(const std::string& wgProgram, const std::string& ipProgram,
                                   const nlohmann::json& wg, const std::string& publicKey,
                                   const std::optional<std::string>& allowedIp);
// Runs a program with its arguments and waits; its exit status, -1 when it could not run.
int runProgram(const std::vector<std::string>& argv);

// The first free address of a server's tunnel subnet ("10.66.1.0/24": .2 upwards, .1 is the
// server); none when the subnet is malformed or full.
std::optional<std::string> nextTunnelIp(const std::string& subnet, const std::vector<std::string>& used);

// Provisions peers on WireGuard servers in the background: a server with a "wg" member gets a real
// `wg set`, and the peer's provision_status becomes "provisioned" or "failed" when it finished.
class PeerProvisioner {
public:
    explicit PeerProvisioner(Context& ctx);
    ~PeerProvisioner();

    void add(const std::string& peerId, const nlohmann::json& server, const std::string& publicKey,
             const std::string& tunnelIp);
    void remove(const nlohmann::json& server, const std::string& publicKey);

    // Called on the worker thread after each job (peer id, empty for a removal; whether wg succeeded).
    void setOnFinished(std::function<void(const std::string&, bool)> fn) {
        std::lock_guard lock(mu_);
        onFinished_ = std::move(fn);
    }

private:
    struct Job {
        std::string peerId;  // empty for a removal
        nlohmann::json wg;
        std::string publicKey;
        std::optional<std::string> allowedIp;
    };
    void work();

    Context& ctx_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::function<void(const std::string&, bool)> onFinished_;
    std::thread worker_;
};

}  // namespace devbackend

// The real service program with network steps that change nothing: a connect passes through the
// phases, can be held at a gate the test opens, and every teardown is logged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "service/pending_network_steps.h"
#include "service/service_program.h"

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class TestSteps : public service::NetworkSteps {
public:
    ipc::Result<> remove_own_firewall_objects() override { return ipc::Ok{}; }
    ipc::Result<> recover_from_journal(const std::string&, const std::string&) override { return ipc::Ok{}; }
    ipc::Result<> bring_up_session(service::TunnelSession& s, const ipc::PeerConfig&) override {
        if (auto r = service::transition_state(s.phase, ipc::TunnelPhase::preparing); !r) return r;
        service::write_snapshot(s);
        // The test learns the connect is running, and decides when it goes on.
        if (const std::string gate = env_or_empty("LK_TEST_GATE"); !gate.empty()) {
            int entered = open((gate + "/entered").c_str(), O_WRONLY | O_CLOEXEC);
            (void)!write(entered, "x", 1);
            close(entered);
            int release = open((gate + "/release").c_str(), O_RDONLY | O_CLOEXEC);
            char c;
            (void)!read(release, &c, 1);
            close(release);
        }
        if (auto r = service::transition_state(s.phase, ipc::TunnelPhase::waiting_handshake); !r) return r;
        service::write_snapshot(s);
        s.tunnel.emplace();
        return ipc::Ok{};
    }
    ipc::Result<> wait_for_handshake(service::TunnelSession& s) override {
        if (auto r = service::transition_state(s.phase, ipc::TunnelPhase::healthy); !r) return r;
        service::write_snapshot(s);
        s.status.stats = {100, 200, 1700000000};
        return ipc::Ok{};
    }
    ipc::Result<> teardown_session(service::TunnelSession& s) override {
        std::ofstream(env_or_empty("ProgramData") + "/teardown.log", std::ios::app) << "teardown\n";
        return service::pending_network_steps()->teardown_session(s);
    }
    ipc::TunnelStats read_tunnel_stats(const service::TunnelSession&) override {
        return {1234, 5678, 1700000000};
    }
};

}  // namespace

int main(int argc, char** argv) {
    return service::program_main(std::vector<std::string>(argv, argv + argc), std::make_unique<TestSteps>());
}

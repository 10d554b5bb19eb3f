#pragma once
// The pipe server on fakes: a fake pipe and client identity, the service's own dispatcher with
// network steps that change nothing, and the installed bridge's path and digest.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "pipe_server.h"
#include "platform/fake_appgroup.h"
#include "platform/fake_identity.h"
#include "platform/fake_pipe.h"
#include "platform/fake_protect.h"
#include "platform/files.h"

namespace pipe_server_test {

inline identity::Sha256 digest_of(const std::string& bytes) {
    identity::Sha256 d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

struct Server {
    platform::pipe::FakePipeServer pipe;
    platform::identity::FakeProcessIdentity os;
    platform::appgroup::FakeAppGroup group;
    std::unique_ptr<service::NetworkSteps> steps = service::pending_network_steps();
    platform::protect::FakeDataProtector protector;
    identity::KeyStore keys{platform::files::linux_file_system(), protector};
    service::PipeServerContext ctx{pipe, os, service::DispatchContext{*steps, keys}, &group,
                                   "/opt/larkspire/larkspire_desktop"};
    service::ServiceState state{service::ServiceStateData{std::nullopt, "/nonexistent/users", "/lib/tun",
                                                          "/nonexistent/journal", std::nullopt}};
    identity::AcceptedClient accepted{"/opt/larkspire/larkspire_desktop_core", digest_of("bridge image")};

    // One health request from the client; the server's result and whether an answer came back.
    std::pair<ipc::Result<>, bool> serve_health(const std::atomic<bool>* stopping = nullptr) {
        auto client = pipe.client_connects();
        EXPECT_TRUE(ipc::write_frame(client.get(), R"({"version":1,"id":7,"command":"health"})"));
        auto served = service::serve_one_client(ctx, accepted, state, stopping);
        const bool answered = bool(ipc::read_frame(client.get()));
        return {std::move(served), answered};
    }
};

}  // namespace pipe_server_test

#pragma once
// The service's named pipe. On Linux it is a Unix stream socket at a path in a folder that only
// the service's user (root) may write, so no other user can take the name first, as any user
// could an abstract name. Every user may connect. The listening socket is kept for the server's
// life; "a free instance" is the server taking a connection and greeting it with one byte, and
// "waiting for a free instance" is a client that has connected and waits for that greeting. A
// connection the server closes without its greeting finds no instance.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/win_error.h"
#include "lk/unique_fd.h"

namespace platform::pipe {

inline constexpr std::string_view vpn_pipe_name = R"(\\.\pipe\Larkspire.Vpn.v1)";
// The bridge takes no environment, so the folder is fixed; tests give each service its own by
// mounting a folder over it in a private mount namespace.
inline constexpr std::string_view vpn_pipe_folder = "/run/larkspire";
// How long a client waits for a free instance, as the bridge does.
inline constexpr std::chrono::milliseconds default_wait_limit{5000};
// The byte the server sends when it takes a connection.
inline constexpr unsigned char greeting_byte = 0x4C;

// The socket's path for a pipe name: the name's last component in the folder.
std::string pipe_path(std::string_view name, std::string_view folder = vpn_pipe_folder);

// The server end.
class PipeServer {
public:
    virtual ~PipeServer() = default;
    // Makes the next instance ready. The name is bound on the first call and kept, so clients
    // that come while a command runs queue for the next instance instead of finding no pipe.
    virtual PResult<void> create_instance() = 0;
    // Blocks until a client connects; the client's end is the result, not greeted yet.
    virtual PResult<lk::UniqueFd> connect_client() = 0;
    // The greeting: the client's wait for an instance ends. Never waits.
    virtual PResult<void> greet(int client) = 0;
    // Whatever was written is in the client's receive queue once the write returned, so the
    // client can read all of it even after the server closed its end.
    virtual PResult<void> flush(int client) = 0;
    // Ends the connection in both directions.
    virtual PResult<void> disconnect(int client) = 0;
};

struct ServerOptions {
    // Created when missing; refused (access_denied) unless it is a folder owned by the server's
    // user that nobody else may write. A socket left there by an earlier run is replaced; one
    // that a live server still listens on is not (access_denied, as a second first instance).
    std::string folder = std::string(vpn_pipe_folder);
    // Listen backlog: how many clients may wait for the next instance.
    int backlog = 64;
};

std::unique_ptr<PipeServer> make_linux_pipe_server(std::string name, ServerOptions options = {});

// A connection that found a free instance and has not been opened yet.
struct PipeInstance {
    lk::UniqueFd fd;
};

// The client end.
class PipeClient {
public:
    virtual ~PipeClient() = default;
    // WaitNamedPipe: waits up to `limit` for a free instance, the connect itself included (a
    // full listen queue is waited on within the limit too). No pipe of that name (no listener):
    // file_not_found (2); no free instance in time: sem_timeout (121).
    virtual PResult<PipeInstance> wait(std::string_view name, std::chrono::milliseconds limit) = 0;
    // CreateFile on the instance found: the connected end, ready for frames. Fails with
    // access_denied (5) when the server is not the expected user.
    virtual PResult<lk::UniqueFd> open(PipeInstance instance) = 0;
};

struct ClientOptions {
    // The user the server must run as; unset accepts any.
    std::optional<uid_t> server_uid = 0;
    std::string folder = std::string(vpn_pipe_folder);
};

std::unique_ptr<PipeClient> make_linux_pipe_client(ClientOptions options = {});

// The server stop's self-connect: open the pipe and close it at once; every failure is dropped.
// It never waits: with the listen queue full the server has clients to take and finds the stop
// after the one it serves.
void wake_pipe_server(std::string_view name, std::string_view folder = vpn_pipe_folder);

}  // namespace platform::pipe

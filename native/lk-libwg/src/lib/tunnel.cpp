/*
 * Starts a tunnel and stops it again. start_tunnel loads the adapter library, opens or creates the
 * adapter, assigns its address through the seams, starts a session, opens the peer socket and
 * builds the engine, then hands all of them, with a shared stop flag and counters, to a worker
 * thread. The caller keeps a TunnelHandle holding the stop flag, the counters, the LUID, a
 * duplicate of the socket and the endpoint. stop_tunnel sets the flag and signals the eventfd the
 * worker waits on, joins the thread, then drops the duplicate socket. Handshake times pass from
 * the worker to waiters through the counters' mutex and condition variable.
 */
#include "lkwg/tunnel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/socket_mark.h"

#include "lkwg/adapter_library.h"
#include "tunnel_platform.h"
#include "worker.h"

namespace lkwg {
namespace {

// The tunnel type passed to create_adapter, used only when no adapter of the requested name could
// be opened.
constexpr const char* tunnel_type = "Larkspire";
constexpr uint32_t ring_capacity = 0x4000000;  // the largest ring the adapter library allows
// A few MiB each way: a burst at line rate fits without loss. The FORCE forms pass the system's
// limit (the service runs as root); the plain ones are tried when they are refused.
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

// For each direction the FORCE option is tried first. When the plain option is also refused, the
// failure is ignored and the socket keeps its default size.
void set_socket_buffers(int fd) {
    const int size = socket_buffer_bytes;
    for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0)
            (void)setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
    }
}

// Turns an errno value into its strerror text followed by the number, as in "... (os error 13)".
lk::Unexpected<std::string> system_error_text(int err) {
    return lk::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// The UDP socket to the peer: any local IPv4 address and port, connected, non-blocking, with the
// mark the kill switch's endpoint permit asks for.
lk::Expected<lk::UniqueFd, std::string> open_peer_socket(const Endpoint& endpoint) {
    // SOCK_CLOEXEC keeps the descriptor out of any program the process later executes.
    lk::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return system_error_text(errno);
    const uint32_t mark = platform::tunnel_socket_mark;
    // The mark is set before connect so that the route chosen at connect already honours it.
    // Setting SO_MARK needs CAP_NET_ADMIN, so it fails for an unprivileged process.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return system_error_text(errno);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The zeroed address means any local address, and port 0 lets the kernel pick the port.
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return system_error_text(errno);
    // A connected UDP socket needs no address per send, and the kernel delivers only datagrams
    // from this peer.
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.addr), endpoint.len) != 0) {
        return system_error_text(errno);
    }
    set_socket_buffers(fd.get());
    const int flags = fcntl(fd.get(), F_GETFL);
    // Non-blocking, so no read or send on the socket can stall the worker's loop.
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return system_error_text(errno);
    return fd;
}

}  // namespace

// This handle's own tunnel is stopped and joined before the other's is taken over. The moved-from
// handle is left with no stop flag, worker or socket, so its later destruction does nothing.
TunnelHandle& TunnelHandle::operator=(TunnelHandle&& other) noexcept {
    if (this != &other) {
        stop_tunnel(*this);
        stop = std::move(other.stop);
        counters = std::move(other.counters);
        luid = other.luid;
        worker = std::move(other.worker);
        other.worker.reset();
        socket = std::move(other.socket);
        endpoint = other.endpoint;
    }
    return *this;
}

TunnelHandle::~TunnelHandle() {
    stop_tunnel(*this);
}

// Stores the value only when it changed, and notifies only then, after the lock is released. The
// worker calls this on every pass, so waiters wake only for a new value, not for each pass.
void publish_last_handshake(TunnelCounters& counters, uint64_t sec) {
    {
        std::lock_guard lock(counters.mutex);
        if (counters.last_handshake_sec == sec) return;
        counters.last_handshake_sec = sec;
    }
    counters.handshake_changed.notify_all();
}

// Returns true as soon as the stored value differs from SEEN, immediately if it already does.
// Returns false when TIMEOUT passes first. The predicate also absorbs spurious wake-ups.
bool wait_for_handshake_change(TunnelCounters& counters, uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(counters.mutex);
    return counters.handshake_changed.wait_for(lock, timeout,
                                               [&] { return counters.last_handshake_sec != seen; });
}

// The release store pairs with the worker's acquire load at the top of its loop. Writing 1 to the
// eventfd makes the worker's epoll wait return. A failed write is ignored: the flag is already
// set, so the worker stops at its next check. The function can be called again; with the worker
// gone, it only signals once more.
void stop_tunnel(TunnelHandle& handle) {
    if (handle.stop) {
        handle.stop->stop.store(true, std::memory_order_release);
        const uint64_t one = 1;
        (void)!write(handle.stop->wake.get(), &one, sizeof one);
    }
    if (handle.worker) {
        if (handle.worker->joinable()) handle.worker->join();
        handle.worker.reset();
    }
    handle.socket.reset();  // the worker closed its own: the socket is gone with this one
}

// The same start with the default seams: the real address assignment and engine.
lk::Expected<TunnelHandle, std::string> start_tunnel(const std::string& library_path,
                                                     const std::string& adapter_name,
                                                     std::string_view tunnel_ipv4, TunnelConfig config) {
    return start_tunnel(library_path, adapter_name, tunnel_ipv4, std::move(config), default_seams());
}

lk::Expected<TunnelHandle, std::string> start_tunnel(const std::string& library_path,
                                                     const std::string& adapter_name,
                                                     std::string_view tunnel_ipv4, TunnelConfig config,
                                                     const TunnelSeams& seams) {
    auto library = load_adapter_library(library_path);
    if (!library) return lk::unexpected(std::move(library).error());
    auto adapter = std::make_unique<AdapterSession>();
    adapter->library = std::move(*library);
    AdapterLibrary& lib = *adapter->library;

    // An existing adapter of that name is reused; only when none opens is one created.
    adapter->adapter = lib.open_adapter(adapter_name.c_str());
    if (adapter->adapter == nullptr)
        adapter->adapter = lib.create_adapter(adapter_name.c_str(), tunnel_type, nullptr);
    if (adapter->adapter == nullptr) return lk::unexpected(std::string("Failed to create adapter"));

    uint64_t luid = 0;
    lib.get_adapter_luid(adapter->adapter, &luid);

    // The address is assigned before the session starts, so a failure here leaves no session
    // running.
    if (auto failed = seams.set_address(luid, tunnel_ipv4)) return lk::unexpected(std::move(*failed));

    adapter->session = lib.start_session(adapter->adapter, ring_capacity);
    if (adapter->session == nullptr) return lk::unexpected(std::string("WintunStartSession failed"));

    auto socket = open_peer_socket(config.endpoint);
    if (!socket) return lk::unexpected(std::move(socket).error());

    auto stop = std::make_shared<StopFlag>();
    // Non-blocking, so stop_tunnel's write to it can never block.
    stop->wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop->wake) return system_error_text(errno);
    auto counters = std::make_shared<TunnelCounters>();

    // Made here rather than in the worker so that a failure reaches the caller.
    EngineKeys keys{
        config.private_key, config.peer_public_key, config.preshared_key, config.persistent_keepalive, 0,
        config.allowed_ips, config.mtu};
    auto engine = seams.make_engine(keys);
    // Only this temporary copy is wiped here. config still holds the key; it moves to the worker,
    // which wipes it when it ends.
    sodium_memzero_key(keys.private_key);
    if (!engine) return lk::unexpected(std::move(engine).error());

    // A duplicate of the same socket, not a new one. Binding or reconnecting through the handle
    // therefore changes the socket the worker sends on.
    lk::UniqueFd steering(fcntl(socket->get(), F_DUPFD_CLOEXEC, 0));
    if (!steering) return system_error_text(errno);
    // Copied before config is moved into the share.
    const Endpoint endpoint = config.endpoint;

    auto share = std::make_unique<WorkerShare>();
    share->adapter = std::move(adapter);
    share->socket = std::move(*socket);
    share->config = std::move(config);
    share->engine = std::move(*engine);
    share->stop = stop;
    share->counters = counters;

    TunnelHandle handle;
    try {
        // std::thread throws std::system_error when the thread cannot start. The share was already
        // moved into spawn_worker and goes with it. A failure inside the worker, such as an epoll
        // error, stays in the thread and never reaches this catch.
        handle.worker = spawn_worker(std::move(share));
    } catch (const std::system_error& e) {
        return lk::unexpected(std::string("failed to start the tunnel worker: ") + e.what());
    }
    // The handle is filled only after the thread runs, so a failed start returns no handle with
    // half its parts.
    handle.stop = std::move(stop);
    handle.counters = std::move(counters);
    handle.luid = luid;
    handle.socket = std::move(steering);
    handle.endpoint = endpoint;
    return handle;
}

}  // namespace lkwg

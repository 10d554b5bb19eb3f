#pragma once
// TEMPORARY stand-in for the shared ipc records, JSON reader and frames until they land.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lk/unique_fd.h"
#include "service_error.h"
#include "json_reader.h"
#include "json_writer.h"

namespace ipc {

struct PeerConfig {
    std::string tunnel_ip;
    std::vector<std::string> dns;
    std::string endpoint;
    std::string server_public_key;
    std::vector<std::string> allowed_ips;
    uint16_t persistent_keepalive = 0;
    uint32_t mtu = 0;
    bool kill_switch_enabled = true;
    bool allow_lan = false;
};

enum class PeerConfigField {
    tunnel_ip, dns, endpoint, server_public_key, allowed_ips, persistent_keepalive, mtu,
    kill_switch_enabled, allow_lan, ignore
};

inline const char* peer_config_field_name(PeerConfigField f) {
    static const char* names[] = {"tunnel_ip", "dns", "endpoint", "server_public_key", "allowed_ips",
                                  "persistent_keepalive", "mtu", "kill_switch_enabled", "allow_lan"};
    return names[static_cast<int>(f)];
}

inline PeerConfigField peer_config_field(std::string_view name) {
    for (int i = 0; i < 9; ++i) {
        if (name == peer_config_field_name(static_cast<PeerConfigField>(i))) return static_cast<PeerConfigField>(i);
    }
    return PeerConfigField::ignore;
}

enum class CommandKind { health, public_key, connect, disconnect, status, stats };
struct Command {
    CommandKind kind;
    PeerConfig peer;
};

struct Request {
    uint16_t version = 1;
    uint64_t id = 0;
    Command command;
};

struct Response {
    uint16_t version = 1;
    uint64_t id = 0;
    bool ok = false;
    std::optional<nlohmann::json> result;
    std::optional<ServiceError> error;
};

inline Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) return fail(service_error_code("pipe_write_failed"));
        if (n == 0) return fail(service_error_code("pipe_write_zero"));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok{};
}
inline Result<void> read_exact(int fd, char* p, size_t n) {
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0) return fail(service_error_code("pipe_read_failed"));
        if (r == 0) return fail(service_error_code("pipe_closed_early"));
        p += r; n -= static_cast<size_t>(r);
    }
    return Ok{};
}
inline Result<std::string> read_frame(int fd) {
    char h[4];
    if (auto r = read_exact(fd, h, 4); !r) return fail(r.error());
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(h[i]);
    if (n > 1048576) return fail(service_error("frame_too_large", "Frame IPC melebihi batas ukuran"));
    std::string body(n, '\0');
    if (auto r = read_exact(fd, body.data(), n); !r) return fail(r.error());
    return body;
}

}  // namespace ipc

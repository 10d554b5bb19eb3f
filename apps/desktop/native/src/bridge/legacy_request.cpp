#include "legacy_request.h"

#include <array>
#include <limits>
#include <optional>

namespace bridge {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

Read<std::vector<std::string>> read_texts(const Json& v) {
    if (!v.is_array()) return read_fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        auto t = read_text(e);
        if (!t) return read_fail(std::move(t).error());
        out.push_back(std::move(*t));
    }
    return out;
}

// Reads one PeerConfig member into `pc`; the error text when the value has the wrong type.
std::optional<std::string> read_peer_member(ipc::PeerConfigField f, const Json& v, ipc::PeerConfig& pc) {
    auto text_into = [&](std::string& dst) -> std::optional<std::string> {
        auto t = read_text(v);
        if (!t) return std::move(t).error();
        dst = std::move(*t);
        return std::nullopt;
    };
    auto texts_into = [&](std::vector<std::string>& dst) -> std::optional<std::string> {
        auto t = read_texts(v);
        if (!t) return std::move(t).error();
        dst = std::move(*t);
        return std::nullopt;
    };
    auto bool_into = [&](bool& dst) -> std::optional<std::string> {
        auto b = read_bool(v);
        if (!b) return std::move(b).error();
        dst = *b;
        return std::nullopt;
    };
    switch (f) {
        case ipc::PeerConfigField::tunnel_ip: return text_into(pc.tunnel_ip);
        case ipc::PeerConfigField::dns: return texts_into(pc.dns);
        case ipc::PeerConfigField::endpoint: return text_into(pc.endpoint);
        case ipc::PeerConfigField::server_public_key: return text_into(pc.server_public_key);
        case ipc::PeerConfigField::allowed_ips: return texts_into(pc.allowed_ips);
        case ipc::PeerConfigField::persistent_keepalive: {
            auto n = read_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16");
            if (!n) return std::move(n).error();
            pc.persistent_keepalive = static_cast<uint16_t>(*n);
            return std::nullopt;
        }
        case ipc::PeerConfigField::mtu: {
            auto n = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
            if (!n) return std::move(n).error();
            pc.mtu = static_cast<uint32_t>(*n);
            return std::nullopt;
        }
        case ipc::PeerConfigField::kill_switch_enabled: return bool_into(pc.kill_switch_enabled);
        case ipc::PeerConfigField::allow_lan: return bool_into(pc.allow_lan);
        case ipc::PeerConfigField::ignore: break;
    }
    return std::nullopt;
}

constexpr std::size_t kPeerFields = 9;
constexpr std::size_t kPeerRequired = 7;
constexpr std::array<ipc::PeerConfigField, kPeerFields> kPeerOrder = {
    ipc::PeerConfigField::tunnel_ip,         ipc::PeerConfigField::dns,
    ipc::PeerConfigField::endpoint,          ipc::PeerConfigField::server_public_key,
    ipc::PeerConfigField::allowed_ips,       ipc::PeerConfigField::persistent_keepalive,
    ipc::PeerConfigField::mtu,               ipc::PeerConfigField::kill_switch_enabled,
    ipc::PeerConfigField::allow_lan,
};

}  // namespace

Read<LegacyRequest> read_legacy_request(Json value) {
    LegacyRequest req;
    if (value.is_object()) {
        bool have_id = false;
        bool have_command = false;
        // The object's members stand in name order: command, id, payload.
        for (auto& [name, member] : value.items()) {
            if (name == "command") {
                auto t = read_text(member);
                if (!t) return read_fail(std::move(t).error());
                req.command = std::move(*t);
                have_command = true;
            } else if (name == "id") {
                auto n = read_unsigned(member, kU64Max, "u64");
                if (!n) return read_fail(std::move(n).error());
                req.id = *n;
                have_id = true;
            } else if (name == "payload") {
                req.payload = std::move(member);
            }
        }
        if (!have_id) return read_fail(ipc::json::missing_field_text("id"));
        if (!have_command) return read_fail(ipc::json::missing_field_text("command"));
        return req;
    }
    if (value.is_array()) {
        constexpr const char* kShort = "struct LegacyRequest with 3 elements";
        const std::size_t n = value.size();
        if (n == 0) return read_fail(ipc::json::invalid_length_text(0, kShort));
        auto id = read_unsigned(value[0], kU64Max, "u64");
        if (!id) return read_fail(std::move(id).error());
        req.id = *id;
        if (n == 1) return read_fail(ipc::json::invalid_length_text(1, kShort));
        auto command = read_text(value[1]);
        if (!command) return read_fail(std::move(command).error());
        req.command = std::move(*command);
        if (n >= 3) req.payload = std::move(value[2]);
        if (n > 3) return read_fail(ipc::json::invalid_length_text(n, "fewer elements in array"));
        return req;
    }
    return read_fail(invalid_type(value, "struct LegacyRequest"));
}

Read<ipc::PeerConfig> read_peer_config(Json value) {
    ipc::PeerConfig pc;
    pc.kill_switch_enabled = true;
    pc.allow_lan = false;
    if (value.is_object()) {
        std::array<bool, kPeerFields> seen{};
        for (const auto& [name, member] : value.items()) {
            const ipc::PeerConfigField f = ipc::peer_config_field(name);
            if (f == ipc::PeerConfigField::ignore) continue;
            if (auto err = read_peer_member(f, member, pc)) return read_fail(std::move(*err));
            seen[static_cast<std::size_t>(f)] = true;
        }
        for (std::size_t i = 0; i < kPeerRequired; ++i) {
            if (!seen[i]) return read_fail(ipc::json::missing_field_text(ipc::peer_config_field_name(kPeerOrder[i])));
        }
        return pc;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t i = 0; i < kPeerFields && i < n; ++i) {
            if (auto err = read_peer_member(kPeerOrder[i], value[i], pc)) return read_fail(std::move(*err));
        }
        if (n < kPeerRequired) return read_fail(ipc::json::invalid_length_text(n, "struct PeerConfig with 9 elements"));
        if (n > kPeerFields) return read_fail(ipc::json::invalid_length_text(n, "fewer elements in array"));
        return pc;
    }
    return read_fail(invalid_type(value, "struct PeerConfig"));
}

ipc::ServiceError peer_config_error(std::string text) {
    return ipc::service_error_text("invalid_peer_config", std::move(text));
}

bool contains_private_key(const Json& value) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (name.size() == 11) {
                std::string lower = name;
                for (char& c : lower) {
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                }
                if (lower == "private_key") return true;
            }
            if (contains_private_key(member)) return true;
        }
        return false;
    }
    if (value.is_array()) {
        for (const Json& e : value) {
            if (contains_private_key(e)) return true;
        }
    }
    return false;
}

}  // namespace bridge

/*
 * Reads the bridge's input requests and their connect settings from parsed JSON, accepting each
 * record either as an object with named members or as an array in declared order.
 * read_legacy_request yields the id, the command text and an optional raw payload.
 * read_peer_config turns a payload into an ipc::PeerConfig through read_peer_member, which maps a
 * field index from peer_config_fields to its member. Failures come back as texts that
 * peer_config_error can wrap under one code. contains_private_key searches any value for a
 * private_key member at any depth.
 */
#include "bridge/legacy_request.h"

#include <array>
#include <limits>
#include <optional>
#include <type_traits>

using errors::Code;

namespace bridge {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// One bad element fails the whole list, and the error reported is that element's own.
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

// Reads the PeerConfig member with declared index `field` into `pc`; the error text when the
// value has the wrong type.
std::optional<std::string> read_peer_member(std::size_t field, const Json& v, ipc::PeerConfig& pc) {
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
    // The limit is the destination type's maximum, so a keepalive of 70000 is rejected before the
    // cast could truncate it.
    auto unsigned_into = [&](auto& dst, std::string_view expected) -> std::optional<std::string> {
        using T = std::remove_reference_t<decltype(dst)>;
        auto n = read_unsigned(v, std::numeric_limits<T>::max(), expected);
        if (!n) return std::move(n).error();
        dst = static_cast<T>(*n);
        return std::nullopt;
    };
    // Only index 8, allow_lan, reaches the default case. Indexes come from peer_config_field or
    // from an array position below nine.
    switch (field) {
        case 0:
            return text_into(pc.tunnel_ip);
        case 1:
            return texts_into(pc.dns);
        case 2:
            return text_into(pc.endpoint);
        case 3:
            return text_into(pc.server_public_key);
        case 4:
            return texts_into(pc.allowed_ips);
        case 5:
            return unsigned_into(pc.persistent_keepalive, "u16");
        case 6:
            return unsigned_into(pc.mtu, "u32");
        case 7:
            return bool_into(pc.kill_switch_enabled);
        default:
            return bool_into(pc.allow_lan);
    }
}

constexpr std::size_t kPeerFields = ipc::peer_config_fields.size();
// The first seven members are required; the two booleans have defaults.
constexpr std::size_t kPeerRequired = 7;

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
                // The payload is kept raw, of any type, and is only checked when the command reads
                // it.
                req.payload = std::move(member);
            }
        }
        // A missing id is reported before a missing command.
        if (!have_id) return read_fail(ipc::json::missing_field_text("id"));
        if (!have_command) return read_fail(ipc::json::missing_field_text("command"));
        return req;
    }
    if (value.is_array()) {
        constexpr const char* kShort = "struct LegacyRequest with 3 elements";
        const std::size_t n = value.size();
        // Errors follow element order: an empty array, a bad id, a single element, a bad command,
        // then too many elements. For example, [7] fails on length 1, and [7,"status",{},0] fails
        // as 4 elements.
        if (n == 0) return read_fail(ipc::json::invalid_length_text(0, kShort));
        auto id = read_unsigned(value[0], kU64Max, "u64");
        if (!id) return read_fail(std::move(id).error());
        req.id = *id;
        if (n == 1) return read_fail(ipc::json::invalid_length_text(1, kShort));
        auto command = read_text(value[1]);
        if (!command) return read_fail(std::move(command).error());
        req.command = std::move(*command);
        // A two-element array is accepted and has no payload.
        if (n >= 3) req.payload = std::move(value[2]);
        if (n > 3) return read_fail(ipc::json::invalid_length_text(n, "fewer elements in array"));
        return req;
    }
    return read_fail(invalid_type(value, "struct LegacyRequest"));
}

Read<ipc::PeerConfig> read_peer_config(Json value) {
    ipc::PeerConfig pc;
    // The flags keep these defaults when they are absent.
    pc.kill_switch_enabled = true;
    pc.allow_lan = false;
    if (value.is_object()) {
        std::array<bool, kPeerFields> seen{};
        // In name order, as the parsed object holds its members.
        for (const auto& [name, member] : value.items()) {
            const auto field = ipc::peer_config_field(name);
            // Unknown names are skipped. A known member with the wrong type stops the read at the
            // first such member in name order.
            if (!field) continue;
            if (auto err = read_peer_member(*field, member, pc)) return read_fail(std::move(*err));
            seen[*field] = true;
        }
        // Indexes 0 to 6 are required, and a missing member is reported in declared order. If both
        // dns and mtu are missing, dns is reported.
        for (std::size_t i = 0; i < kPeerRequired; ++i) {
            if (!seen[i]) return read_fail(ipc::json::missing_field_text(ipc::peer_config_fields[i]));
        }
        return pc;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        // Elements are type-checked before the length, so a type error beats a wrong length. A
        // 5-element array with correct types fails on length 5.
        for (std::size_t i = 0; i < kPeerFields && i < n; ++i) {
            if (auto err = read_peer_member(i, value[i], pc)) return read_fail(std::move(*err));
        }
        // Arrays of 7, 8 or 9 elements are accepted. With 8 elements, allow_lan keeps its default
        // of false.
        if (n < kPeerRequired)
            return read_fail(ipc::json::invalid_length_text(n, "struct PeerConfig with 9 elements"));
        if (n > kPeerFields) return read_fail(ipc::json::invalid_length_text(n, "fewer elements in array"));
        return pc;
    }
    return read_fail(invalid_type(value, "struct PeerConfig"));
}

ipc::ServiceError peer_config_error(std::string text) {
    return errors::text(Code::invalid_peer_config, std::move(text));
}

bool contains_private_key(const Json& value) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            // Only names of exactly 11 characters can match. Lower-casing the ASCII letters also
            // catches Private_Key and PRIVATE_KEY.
            if (name.size() == 11) {
                std::string lower = name;
                for (char& c : lower) {
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                }
                if (lower == "private_key") return true;
            }
            // The recursion reaches values inside any object or array, so a key nested deep in the
            // payload is still found.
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

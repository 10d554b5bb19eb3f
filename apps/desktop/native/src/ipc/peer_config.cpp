/*
 * Ties PeerConfig to the record reader and the writer. read_peer_config fills a
 * default-constructed PeerConfig through a FieldReader that switches on the index into
 * peer_config_fields. write_peer_config writes the members under those same names in the same
 * order. Fields absent from the text keep the struct's defaults.
 */
#include "ipc/peer_config.h"

#include "ipc/json_record.h"

namespace ipc {

namespace {

// The first seven members are required in the object form, and at least seven elements in the
// array form, so only the two booleans may be left out.
constexpr json::RecordShape peer_config_shape{"struct PeerConfig", peer_config_fields, 7, 7};

template <class T, class F>
json::Parsed<void> assign(F&& read, T& field) {
    auto v = read();
    if (!v) return lk::unexpected(std::move(v).error());
    // The reader's max keeps an integer within T's range before the cast, e.g. at most 65535 for
    // the u16 keepalive.
    field = static_cast<T>(std::move(v).value());
    return lk::Ok{};
}

}  // namespace

std::optional<std::size_t> peer_config_field(std::string_view name) {
    return json::field_index(peer_config_fields, name);
}

json::Parsed<PeerConfig> read_peer_config(json::Reader& r) {
    PeerConfig c;
    auto seen = json::read_record(r, peer_config_shape, [&c](json::Reader& in, std::size_t field) {
        switch (field) {
            case 0:
                return assign([&] { return in.string(); }, c.tunnel_ip);
            case 1:
                return assign([&] { return in.string_list(); }, c.dns);
            case 2:
                return assign([&] { return in.string(); }, c.endpoint);
            case 3:
                return assign([&] { return in.string(); }, c.server_public_key);
            case 4:
                return assign([&] { return in.string_list(); }, c.allowed_ips);
            case 5:
                return assign([&] { return in.unsigned_integer(UINT16_MAX, "u16"); }, c.persistent_keepalive);
            case 6:
                return assign([&] { return in.unsigned_integer(UINT32_MAX, "u32"); }, c.mtu);
            case 7:
                return assign([&] { return in.boolean(); }, c.kill_switch_enabled);
            // Field 8, allow_lan: field_index and the nine-element array limit never give an index
            // above 8.
            default:
                return assign([&] { return in.boolean(); }, c.allow_lan);
        }
    });
    // The FieldBits are not needed, because absent fields already hold their defaults in c.
    if (!seen) return lk::unexpected(std::move(seen).error());
    return c;
}

void write_peer_config(json::Writer& w, const PeerConfig& c) {
    w.begin_object();
    w.key("tunnel_ip").string(c.tunnel_ip);
    w.key("dns").strings(c.dns);
    w.key("endpoint").string(c.endpoint);
    w.key("server_public_key").string(c.server_public_key);
    w.key("allowed_ips").strings(c.allowed_ips);
    w.key("persistent_keepalive").unsigned_integer(c.persistent_keepalive);
    w.key("mtu").unsigned_integer(c.mtu);
    w.key("kill_switch_enabled").boolean(c.kill_switch_enabled);
    w.key("allow_lan").boolean(c.allow_lan);
    w.end_object();
}

}  // namespace ipc

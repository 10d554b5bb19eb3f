// TEMPORARY stand-in for the shared ipc records until they land.
#include "ipc_shim.h"

#include <array>

#include "json_record.h"

namespace {
// A value outside the listed kinds falls through to an empty name.
std::string_view command_name_impl(ipc::CommandKind k) {
    switch (k) {
        case ipc::CommandKind::health:
            return "health";
        case ipc::CommandKind::public_key:
            return "public_key";
        case ipc::CommandKind::connect:
            return "connect";
        case ipc::CommandKind::disconnect:
            return "disconnect";
        case ipc::CommandKind::status:
            return "status";
        case ipc::CommandKind::stats:
            return "stats";
    }
    return "";
}

}  // namespace
namespace ipc {
// The nine members are written in the order of peer_config_fields, the same order the readers
// index by. Keepalive and MTU are written as unsigned numbers.
void write_peer_config(json::Writer& w, const PeerConfig& pc) {
    w.begin_object();
    w.key("tunnel_ip").string(pc.tunnel_ip);
    w.key("dns").strings(pc.dns);
    w.key("endpoint").string(pc.endpoint);
    w.key("server_public_key").string(pc.server_public_key);
    w.key("allowed_ips").strings(pc.allowed_ips);
    w.key("persistent_keepalive").unsigned_integer(pc.persistent_keepalive);
    w.key("mtu").unsigned_integer(pc.mtu);
    w.key("kill_switch_enabled").boolean(pc.kill_switch_enabled);
    w.key("allow_lan").boolean(pc.allow_lan);
    w.end_object();
}

}  // namespace ipc
namespace {
// The position of each name here is the field number that the decode callback in decode_response
// switches on.
constexpr std::array<std::string_view, 5> kResponseFields{"version", "id", "ok", "result", "error"};
constexpr ipc::json::RecordShape kResponseShape{"struct Response", kResponseFields, 3, 5};
constexpr std::array<std::string_view, 2> kErrorFields{"code", "message"};
// Field 0 is code and field 1 is message, which read_service_error relies on.
constexpr ipc::json::RecordShape kErrorShape{"struct ServiceError", kErrorFields, 2, 2};

template <class T>
ipc::json::Parsed<void> store(ipc::json::Parsed<T> v, T& into) {
    if (!v) return lk::unexpected(std::move(v).error());
    into = std::move(*v);
    return lk::Ok{};
}

ipc::json::Parsed<void> read_service_error(ipc::json::Reader& r, std::optional<ipc::ServiceError>& into) {
    if (r.at_null()) return r.null("struct ServiceError");
    ipc::ServiceError e;
    auto seen = ipc::json::read_record(r, kErrorShape, [&](ipc::json::Reader& in, std::size_t field) {
        // Both fields are texts, so one call serves both and the index picks the destination.
        return store(in.string(), field == 0 ? e.code : e.message);
    });
    if (!seen) return lk::unexpected(std::move(seen).error());
    // The error is stored only after the whole record has been read, so a half-read error never
    // reaches the response.
    into = std::move(e);
    return lk::Ok{};
}
}  // namespace

namespace ipc {
std::string_view command_name(CommandKind k) {
    return command_name_impl(k);
}
// This is a linear search over the nine names. An unknown name gives nullopt, so callers can skip
// that member.
std::optional<std::size_t> peer_config_field(std::string_view name) {
    for (std::size_t i = 0; i < peer_config_fields.size(); ++i)
        if (peer_config_fields[i] == name) return i;
    return std::nullopt;
}
ipc::Result<std::string> encode_request(const ipc::Request& request) {
    ipc::json::Writer w;
    w.begin_object().key("version").unsigned_integer(request.version).key("id").unsigned_integer(request.id);
    w.key("command");
    // connect is the only command with a payload and is written as {"connect": {...}}. Every other
    // command is its bare name. peer_config is dereferenced without a check, so a connect request
    // must carry one.
    if (request.command.kind == ipc::CommandKind::connect) {
        w.begin_object().key("connect");
        write_peer_config(w, *request.command.peer_config);
        w.end_object();
    } else {
        w.string(command_name_impl(request.command.kind));
    }
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return ipc::fail(ipc::service_error_text("frame_encode_failed", std::move(text).error()));
    return std::move(*text);
}

ipc::Result<ipc::Response> decode_response(std::string_view body) {
    ipc::json::Reader r(body);
    ipc::Response response;
    std::optional<ipc::json::Value> result;
    auto seen = ipc::json::read_record(r, kResponseShape, [&](ipc::json::Reader& in, std::size_t field) {
        switch (field) {
            case 0: {
                uint64_t v = 0;
                // The version is read with a limit of 65535, so the narrowing cast below cannot
                // wrap.
                auto e = store(in.unsigned_integer(UINT16_MAX, "u16"), v);
                response.version = static_cast<uint16_t>(v);
                return e;
            }
            case 1:
                return store(in.unsigned_integer(UINT64_MAX, "u64"), response.id);
            case 2:
                return store(in.boolean(), response.ok);
            case 3: {
                ipc::json::Value v;
                auto e = store(in.value(), v);
                // A null result is stored as absent, so response.result only ever holds a non-null
                // value.
                if (e && !v.is_null()) response.result = std::move(v);
                return e;
            }
            default:
                // Field 4, error, is the only field left for the default case.
                return read_service_error(in, response.error);
        }
    });
    // finish runs only after the record has been read. Text after the object makes the whole
    // decode fail.
    ipc::json::Parsed<void> done = seen ? r.finish() : lk::unexpected(std::move(seen).error());
    // Every decode failure is reported under response_decode_failed with the reader's message.
    if (!done) return ipc::fail(ipc::service_error_text("response_decode_failed", done.error().message()));
    return response;
}

}  // namespace ipc

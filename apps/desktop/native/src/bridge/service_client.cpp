#include "service_client.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "json_record.h"
#include "json_writer.h"

namespace bridge {
namespace {

constexpr std::size_t kFrameLimit = 1048576;
constexpr std::chrono::milliseconds kInstanceWait{5000};

const char* command_name(ipc::CommandKind k) {
    switch (k) {
        case ipc::CommandKind::health: return "health";
        case ipc::CommandKind::public_key: return "public_key";
        case ipc::CommandKind::connect: return "connect";
        case ipc::CommandKind::disconnect: return "disconnect";
        case ipc::CommandKind::status: return "status";
        case ipc::CommandKind::stats: return "stats";
    }
    return "";
}

void write_peer_config(ipc::json::Writer& w, const ipc::PeerConfig& pc) {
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

constexpr std::array<std::string_view, 5> kResponseFields{"version", "id", "ok", "result", "error"};
constexpr ipc::json::RecordShape kResponseShape{"struct Response", kResponseFields, 3, 5};
constexpr std::array<std::string_view, 2> kErrorFields{"code", "message"};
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
        return store(in.string(), field == 0 ? e.code : e.message);
    });
    if (!seen) return lk::unexpected(std::move(seen).error());
    into = std::move(e);
    return lk::Ok{};
}

}  // namespace

ipc::Result<std::string> encode_request(const ipc::Request& request) {
    ipc::json::Writer w;
    w.begin_object().key("version").unsigned_integer(request.version).key("id").unsigned_integer(request.id);
    w.key("command");
    if (request.command.kind == ipc::CommandKind::connect) {
        w.begin_object().key("connect");
        write_peer_config(w, request.command.peer);
        w.end_object();
    } else {
        w.string(command_name(request.command.kind));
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
                auto e = store(in.unsigned_integer(UINT16_MAX, "u16"), v);
                response.version = static_cast<uint16_t>(v);
                return e;
            }
            case 1: return store(in.unsigned_integer(UINT64_MAX, "u64"), response.id);
            case 2: return store(in.boolean(), response.ok);
            case 3: {
                ipc::json::Value v;
                auto e = store(in.value(), v);
                if (e && !v.is_null()) response.result = std::move(v);
                return e;
            }
            default: return read_service_error(in, response.error);
        }
    });
    ipc::json::Parsed<void> done = seen ? r.finish() : lk::unexpected(std::move(seen).error());
    if (!done) return ipc::fail(ipc::service_error_text("response_decode_failed", done.error().message()));
    return response;
}

ipc::Result<ipc::Response> call_service(ipc::Request request, platform::pipe::PipeClient& client) {
    auto instance = client.wait(platform::pipe::vpn_pipe_name, kInstanceWait);
    if (!instance) return ipc::fail(ipc::service_error_code("vpn_service_unavailable"));
    auto pipe = client.open(std::move(*instance));
    if (!pipe) return ipc::fail(ipc::system_error("pipe_connect_failed", pipe.error().code));
    auto body = encode_request(request);
    if (!body) return ipc::fail(std::move(body).error());
    if (body->size() > kFrameLimit) return ipc::fail(ipc::service_error_code("frame_too_large"));
    const uint32_t n = static_cast<uint32_t>(body->size());
    const char header[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                            static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    if (auto w = ipc::write_all(pipe->get(), std::string_view(header, 4)); !w) return ipc::fail(w.error());
    if (auto w = ipc::write_all(pipe->get(), *body); !w) return ipc::fail(w.error());
    auto frame = ipc::read_frame(pipe->get());
    if (!frame) return ipc::fail(std::move(frame).error());
    return decode_response(*frame);
}

}  // namespace bridge


#include "service_client.h"

#include <chrono>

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

void append_texts(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        out += ipc::write_json(nlohmann::json(texts[i]));
    }
    out += ']';
}

std::string peer_config_text(const ipc::PeerConfig& pc) {
    auto text = [](const std::string& s) { return ipc::write_json(nlohmann::json(s)); };
    std::string out;
    out.reserve(128);
    out += "{\"tunnel_ip\":" + text(pc.tunnel_ip);
    out += ",\"dns\":";
    append_texts(out, pc.dns);
    out += ",\"endpoint\":" + text(pc.endpoint);
    out += ",\"server_public_key\":" + text(pc.server_public_key);
    out += ",\"allowed_ips\":";
    append_texts(out, pc.allowed_ips);
    out += ",\"persistent_keepalive\":" + std::to_string(pc.persistent_keepalive);
    out += ",\"mtu\":" + std::to_string(pc.mtu);
    out += ",\"kill_switch_enabled\":";
    out += pc.kill_switch_enabled ? "true" : "false";
    out += ",\"allow_lan\":";
    out += pc.allow_lan ? "true" : "false";
    out += '}';
    return out;
}

}  // namespace

ipc::Result<std::string> encode_request(const ipc::Request& request) {
    std::string out;
    out.reserve(128);
    out += "{\"version\":" + std::to_string(request.version) + ",\"id\":" + std::to_string(request.id) +
           ",\"command\":";
    if (request.command.kind == ipc::CommandKind::connect) {
        out += "{\"connect\":" + peer_config_text(request.command.peer) + "}";
    } else {
        out += std::string("\"") + command_name(request.command.kind) + "\"";
    }
    out += '}';
    return out;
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

namespace bridge {
// TEMPORARY until the shared strict reader lands.
ipc::Result<ipc::Response> decode_response(std::string_view body) {
    auto v = ipc::parse_json_text(body);
    if (!v) return ipc::fail(ipc::service_error_text("response_decode_failed", v.error()));
    ipc::Response r;
    try {
        r.version = v->at("version").get<uint16_t>();
        r.id = v->at("id").get<uint64_t>();
        r.ok = v->at("ok").get<bool>();
        if (v->contains("result") && !(*v)["result"].is_null()) r.result = (*v)["result"];
        if (v->contains("error") && !(*v)["error"].is_null())
            r.error = ipc::ServiceError{(*v)["error"].at("code"), (*v)["error"].at("message")};
    } catch (const std::exception& e) {
        return ipc::fail(ipc::service_error_text("response_decode_failed", e.what()));
    }
    return r;
}
}  // namespace bridge

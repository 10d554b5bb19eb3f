#include "bridge_response.h"

namespace bridge {

BridgeResponse error_response(uint64_t id, const ipc::ServiceError& error) {
    BridgeResponse r;
    r.id = id;
    r.ok = false;
    r.error = error.message;
    r.error_code = error.code;
    return r;
}

BridgeResponse success_response(uint64_t id, Json result) {
    BridgeResponse r;
    r.id = id;
    r.ok = true;
    r.result = std::move(result);
    return r;
}

ipc::Result<BridgeResponse> to_bridge_response(ipc::Response response) {
    if (response.version != 1) return ipc::fail(ipc::service_error_code("unsupported_protocol_version"));
    if (!response.ok) {
        if (response.error) return error_response(response.id, *response.error);
        return error_response(response.id, ipc::service_error_code("service_request_failed"));
    }
    return success_response(response.id, response.result ? std::move(*response.result) : Json());
}

std::string encode_bridge_response(const BridgeResponse& r) {
    std::string line = "{\"id\":" + std::to_string(r.id) + ",\"protocol_version\":1,\"ok\":";
    if (r.ok) {
        line += "true,\"result\":";
        line += ipc::write_json(r.result);
    } else {
        line += "false,\"error\":";
        line += ipc::write_json(Json(r.error));
        line += ",\"error_code\":";
        line += ipc::write_json(Json(r.error_code));
    }
    line += "}\n";
    return line;
}

bool ends_bridge(const BridgeResponse& r) {
    if (!r.ok || !r.result.is_object()) return false;
    const auto it = r.result.find("shutdown");
    return it != r.result.end() && it->is_boolean() && it->get<bool>();
}

uint64_t line_id(const Json& line) {
    if (!line.is_object()) return 0;
    const auto it = line.find("id");
    if (it == line.end() || it->type() != Json::value_t::number_unsigned) return 0;
    return it->get<uint64_t>();
}

}  // namespace bridge

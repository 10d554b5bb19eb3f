/*
 * Turns the service's decoded response into the bridge's answer line and reads request ids from
 * input lines. to_bridge_response checks the protocol version and builds either the error or the
 * success form. encode_bridge_response writes the line, and ends_bridge tells the caller that this
 * answer is the last one. line_id works on a parsed line, while scan_line_id reads raw text
 * without building the whole value.
 */
#include "bridge/bridge_response.h"

using errors::Code;

namespace bridge {

BridgeResponse error_response(uint64_t id, const ipc::ServiceError& error) {
    BridgeResponse r;
    r.id = id;
    r.ok = false;
    r.error = error.message;
    // The code is stored as its text spelling, so the answer carries it as a plain string.
    r.error_code = error.code.spelling();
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
    // Any version other than 1 fails the whole conversion instead of producing an error answer,
    // and the caller decides what to send.
    if (response.version != 1) return ipc::fail(errors::bare(Code::unsupported_protocol_version));
    if (!response.ok) {
        // The service's code goes on as it spelled it: a code newer than this bridge is data too.
        if (response.error) return error_response(response.id, *response.error);
        // A failed response without an error object still gets an answer, with the
        // service_request_failed code.
        return error_response(response.id, errors::bare(Code::service_request_failed));
    }
    // A success without a result carries a default-constructed Json.
    return success_response(response.id, response.result ? std::move(*response.result) : Json());
}

std::optional<std::string> encode_bridge_response(const BridgeResponse& r) {
    ipc::json::Writer w;
    // Member order is fixed as id, protocol_version, ok, and then either result or error with
    // error_code. protocol_version is always written as 1.
    w.begin_object().key("id").unsigned_integer(r.id).key("protocol_version").unsigned_integer(1);
    w.key("ok").boolean(r.ok);
    if (r.ok) {
        w.key("result").value(r.result);
    } else {
        w.key("error").string(r.error).key("error_code").string(r.error_code);
    }
    w.end_object();
    auto line = std::move(w).finish();
    // Nothing is returned on failure, so a partial line is never sent.
    if (!line) return std::nullopt;
    *line += '\n';
    return std::move(*line);
}

bool ends_bridge(const BridgeResponse& r) {
    if (!r.ok || !r.result.is_object()) return false;
    const auto it = r.result.find("shutdown");
    // Only a boolean true counts, so "shutdown": 1 or "shutdown": "true" leaves the bridge
    // running.
    return it != r.result.end() && it->is_boolean() && it->get<bool>();
}

namespace {

uint64_t unsigned_or_zero(const Json& v) {
    // Only an unsigned JSON number counts. A negative, fractional or textual id reads as 0.
    return v.type() == Json::value_t::number_unsigned ? v.get<uint64_t>() : 0;
}

}  // namespace

uint64_t line_id(const Json& line) {
    if (!line.is_object()) return 0;
    const auto it = line.find("id");
    return it == line.end() ? 0 : unsigned_or_zero(*it);
}

uint64_t scan_line_id(std::string_view text) {
    ipc::json::Reader r(text);
    // Text that does not start as an object gives 0 rather than an error.
    if (!r.at_object() || !r.open_object("map")) return 0;
    std::optional<Json> id;
    for (;;) {
        // next_member gives one of three results: a failure (empty outer value), the end of the
        // object (empty inner value), or a member name.
        auto name = r.next_member();
        if (!name) return 0;
        if (!*name) break;
        if (!r.colon()) return 0;
        if (**name == "id") {
            // A repeated id keeps its last value, as in a parsed object.
            auto v = r.value();
            if (!v) return 0;
            id = std::move(*v);
        } else if (!r.skip()) {
            return 0;
        }
    }
    // A malformed close or trailing text also gives 0, the same as a line that would not parse.
    if (!r.close_object() || !r.finish()) return 0;
    return id ? unsigned_or_zero(*id) : 0;
}

}  // namespace bridge

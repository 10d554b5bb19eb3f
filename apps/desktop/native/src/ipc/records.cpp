/*
 * Reads and writes the JSON text of pipe-frame records: the bridge's requests and the service's
 * responses. Decoding runs the body through a json::Reader and read_record. A per-field callback
 * fills the struct, then finish() refuses any trailing text. The public decode functions turn
 * reader failures into service error codes and add the size and version checks. Encoding writes
 * fields in declared order with json::Writer and maps writer failures the same way. The helpers at
 * the end build the generic JSON values that a Response carries as its result.
 */
#include "ipc/records.h"

#include <array>

#include "base/utf8.h"
#include "errors/error_texts.h"
#include "ipc/frame.h"
#include "ipc/json_record.h"
#include "ipc/json_writer.h"

using errors::Code;
using errors::Known;

namespace ipc {

namespace {

// Indexed by CommandKind: command_name and the casts of field_index results rely on this order
// matching the enum's declaration.
constexpr std::array<std::string_view, 6> command_names{"health",     "public_key", "connect",
                                                        "disconnect", "status",     "stats"};
constexpr std::array<std::string_view, 3> request_fields{"version", "id", "command"};
constexpr std::array<std::string_view, 5> response_fields{"version", "id", "ok", "result", "error"};
constexpr std::array<std::string_view, 2> error_fields{"code", "message"};
constexpr json::RecordShape request_shape{"struct Request", request_fields, 3, 3};
// The two counts differ only for the response, whose result and error may be left out. Every
// request and error field is counted in both numbers.
constexpr json::RecordShape response_shape{"struct Response", response_fields, 3, 5};
constexpr json::RecordShape error_shape{"struct ServiceError", error_fields, 2, 2};

// A bare name for the five commands without data, or an object with exactly one member named
// after a command: the PeerConfig for connect, null for the others.
json::Parsed<Command> read_command(json::Reader& r) {
    // The bare-string form, e.g. "status" gives index 4, which is CommandKind::status with no peer
    // config.
    if (r.at_string()) {
        auto name = r.string();
        if (!name) return lk::unexpected(std::move(name).error());
        const auto index = json::field_index(command_names, *name);
        if (!index) return lk::unexpected(r.error_here(json::unknown_variant_text(*name, command_names)));
        const auto kind = static_cast<CommandKind>(*index);
        // connect cannot be bare because it needs its PeerConfig, so a lone "connect" string is
        // refused here.
        if (kind == CommandKind::connect) {
            return lk::unexpected(r.error_here("invalid type: unit variant, expected newtype variant"));
        }
        return Command{kind, std::nullopt};
    }
    if (!r.at_object()) {
        // Calling string() on a token that is neither a string nor an object lets the reader
        // report the type it found against "enum Command". The "expected value" branch covers the
        // case where that call succeeds anyway.
        auto wrong = r.string("enum Command");  // fails, naming what was found
        return lk::unexpected(wrong ? r.error_here("expected value") : std::move(wrong).error());
    }
    if (auto e = r.open_object("enum Command"); !e) return lk::unexpected(std::move(e).error());
    auto name = r.next_member();
    if (!name) return lk::unexpected(std::move(name).error());
    // An empty inner optional means the object closed at once, so {} is refused rather than read
    // as a command.
    if (!*name) return lk::unexpected(r.error_here("expected value"));
    const auto index = json::field_index(command_names, **name);
    // The name is checked before the colon, so an unknown command is reported at its own position.
    if (!index) return lk::unexpected(r.error_here(json::unknown_variant_text(**name, command_names)));
    if (auto e = r.colon(); !e) return lk::unexpected(std::move(e).error());
    Command command{static_cast<CommandKind>(*index), std::nullopt};
    if (command.kind == CommandKind::connect) {
        auto config = read_peer_config(r);
        if (!config) return lk::unexpected(std::move(config).error());
        command.peer_config = std::move(config).value();
    } else if (auto e = r.null("unit"); !e) {
        return lk::unexpected(std::move(e).error());
    }
    // close_object fails if a second member follows, which keeps the object to exactly one
    // command.
    if (auto e = r.close_object(); !e) return lk::unexpected(std::move(e).error());
    return command;
}

// Routes each field by its index in request_fields: 0 is version, 1 is id, 2 is command.
// read_record enforces the shape's counts.
json::Parsed<Request> read_request(std::string_view body) {
    json::Reader r(body);
    Request request;
    auto seen = json::read_record(
        r, request_shape, [&request](json::Reader& in, std::size_t field) -> json::Parsed<void> {
            if (field == 2) {
                auto command = read_command(in);
                if (!command) return lk::unexpected(std::move(command).error());
                request.command = std::move(command).value();
                return lk::Ok{};
            }
            // Limits are checked while reading, so a version of 70000 fails as out of u16 range
            // instead of being truncated by the cast below.
            auto n =
                field == 0 ? in.unsigned_integer(UINT16_MAX, "u16") : in.unsigned_integer(UINT64_MAX, "u64");
            if (!n) return lk::unexpected(std::move(n).error());
            if (field == 0) {
                request.version = static_cast<std::uint16_t>(*n);
            } else {
                request.id = *n;
            }
            return lk::Ok{};
        });
    if (!seen) return lk::unexpected(std::move(seen).error());
    // Rejects anything after the record's closing brace, so two concatenated requests are one
    // invalid body.
    if (auto e = r.finish(); !e) return lk::unexpected(std::move(e).error());
    return request;
}

json::Parsed<ServiceError> read_service_error(json::Reader& r) {
    ServiceError error;
    auto seen = json::read_record(r, error_shape,
                                  [&error](json::Reader& in, std::size_t field) -> json::Parsed<void> {
                                      auto text = in.string();
                                      if (!text) return lk::unexpected(std::move(text).error());
                                      // The code stays as the service spelled it, known here or not.
                                      if (field == 0) {
                                          // The code is kept as the service spelled it; any string
                                          // is accepted here.
                                          error.code = errors::WireCode::read(std::move(text).value());
                                      } else {
                                          error.message = std::move(text).value();
                                      }
                                      return lk::Ok{};
                                  });
    if (!seen) return lk::unexpected(std::move(seen).error());
    return error;
}

// Field indexes follow response_fields: version, id, ok, result, error.
json::Parsed<Response> read_response(std::string_view body) {
    json::Reader r(body);
    Response response;
    auto seen = json::read_record(r, response_shape,
                                  [&response](json::Reader& in, std::size_t field) -> json::Parsed<void> {
                                      switch (field) {
                                          case 0:
                                          case 1: {
                                              auto n = field == 0 ? in.unsigned_integer(UINT16_MAX, "u16")
                                                                  : in.unsigned_integer(UINT64_MAX, "u64");
                                              if (!n) return lk::unexpected(std::move(n).error());
                                              if (field == 0) {
                                                  response.version = static_cast<std::uint16_t>(*n);
                                              } else {
                                                  response.id = *n;
                                              }
                                              return lk::Ok{};
                                          }
                                          case 2: {
                                              auto ok = in.boolean();
                                              if (!ok) return lk::unexpected(std::move(ok).error());
                                              response.ok = *ok;
                                              return lk::Ok{};
                                          }
                                          case 3: {
                                              auto v = in.value();
                                              if (!v) return lk::unexpected(std::move(v).error());
                                              // A null result stays nullopt, so {"result":null}
                                              // decodes the same as an absent result.
                                              if (!v->is_null()) response.result = std::move(v).value();
                                              return lk::Ok{};
                                          }
                                          default: {
                                              // A null error is accepted and leaves response.error
                                              // empty, matching the null result above.
                                              if (in.at_null()) return in.null("struct ServiceError");
                                              auto e = read_service_error(in);
                                              if (!e) return lk::unexpected(std::move(e).error());
                                              response.error = std::move(e).value();
                                              return lk::Ok{};
                                          }
                                      }
                                  });
    if (!seen) return lk::unexpected(std::move(seen).error());
    if (auto e = r.finish(); !e) return lk::unexpected(std::move(e).error());
    return response;
}

// Non-connect commands are written as their bare name. connect is written as a one-member object,
// mirroring read_command.
void write_command(json::Writer& w, const Command& command) {
    if (command.kind != CommandKind::connect) {
        w.string(command_name(command.kind));
        return;
    }
    w.begin_object().key("connect");
    // A connect command without a peer_config is written with a default PeerConfig, so the request
    // still has the shape read_command expects.
    write_peer_config(w, command.peer_config.value_or(PeerConfig{}));
    w.end_object();
}

}  // namespace

Command connect_command(PeerConfig config) {
    return Command{CommandKind::connect, std::move(config)};
}

std::string_view command_name(CommandKind kind) {
    // kind must be one of the six enumerators; the value indexes command_names directly.
    return command_names[static_cast<std::size_t>(kind)];
}

Response success_response(std::uint64_t id, json::Value result) {
    return Response{protocol_version, id, true, std::move(result), std::nullopt};
}

Response failure_response(std::uint64_t id, ServiceError error) {
    return Response{protocol_version, id, false, std::nullopt, std::move(error)};
}

Result<Request> decode_request(std::string_view body) {
    // Size is checked before parsing, so an oversized body never reaches the reader.
    if (body.size() > max_frame_body) return fail(frame_too_large_error());
    auto request = read_request(body);
    // The reader's message, with its position, becomes the text of invalid_frame_json.
    if (!request) return fail(errors::text(Code::invalid_frame_json, request.error().message()));
    // The version is checked only after a full parse, so malformed text reports its JSON error
    // even when the version is also wrong.
    if (request->version != protocol_version) {
        return fail(errors::known(Known::unsupported_protocol_version));
    }
    return std::move(request).value();
}

Result<std::string> encode_response(const Response& response) {
    json::Writer w(128);
    w.begin_object();
    w.key("version").unsigned_integer(response.version);
    w.key("id").unsigned_integer(response.id);
    w.key("ok").boolean(response.ok);
    // ok is always written, while result and error appear only when present, so a null never
    // reaches the wire from here.
    if (response.result) w.key("result").value(*response.result);
    if (response.error) {
        w.key("error").begin_object();
        w.key("code").string(response.error->code.spelling());
        w.key("message").string(response.error->message);
        w.end_object();
    }
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return fail(errors::text(Code::frame_encode_failed, std::move(text).error()));
    // The size is checked on the finished text, since a result value's length is unknown until
    // written.
    if (text->size() > max_frame_body) return fail(frame_too_large_error());
    return std::move(text).value();
}

Result<std::string> encode_request(const Request& request) {
    json::Writer w(128);
    w.begin_object();
    w.key("version").unsigned_integer(request.version);
    w.key("id").unsigned_integer(request.id);
    w.key("command");
    write_command(w, request.command);
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return fail(errors::text(Code::frame_encode_failed, std::move(text).error()));
    return std::move(text).value();
}

Result<Response> decode_response(std::string_view body) {
    auto response = read_response(body);
    // The version is not compared here; a response with any u16 version decodes.
    if (!response) return fail(errors::text(Code::response_decode_failed, response.error().message()));
    return std::move(response).value();
}

// A switch without default: a phase added without its wire name fails the build (-Wswitch).
std::string_view phase_name(TunnelPhase phase) {
    switch (phase) {
        case TunnelPhase::disconnected:
            return "disconnected";
        case TunnelPhase::preparing:
            return "preparing";
        case TunnelPhase::waiting_handshake:
            return "waiting_handshake";
        case TunnelPhase::healthy:
            return "healthy";
        case TunnelPhase::disconnecting:
            return "disconnecting";
        case TunnelPhase::rolling_back:
            return "rolling_back";
        case TunnelPhase::recovery_required:
            return "recovery_required";
    }
    // Reached only for a value outside the declared enumerators.
    return "disconnected";
}

json::Value phase_wire_name(TunnelPhase phase) {
    return json::Value(std::string(phase_name(phase)));
}

json::Value stats_value(const TunnelStats& stats) {
    json::Value v = json::Value::object();
    v["rx_bytes"] = stats.rx_bytes;
    v["tx_bytes"] = stats.tx_bytes;
    v["last_handshake_sec"] = stats.last_handshake_sec;
    return v;
}

json::Value health_value(const ServiceHealth& health) {
    json::Value v = json::Value::object();
    v["kill_switch_available"] = health.kill_switch_available;
    v["service"] = health.service;
    v["version"] = health.version;
    return v;
}

json::Value public_key_value(const PublicKeyResult& key) {
    json::Value v = json::Value::object();
    v["public_key"] = key.public_key;
    return v;
}

// The message is checked before anything is built, so text that is not valid UTF-8 fails here with
// response_encode_failed instead of later at the writer.
Result<json::Value> status_response(TunnelStatus status) {
    if (status.message && !base::utf8::valid(*status.message)) {
        return fail(errors::known(Known::response_encode_failed));
    }
    json::Value v = json::Value::object();
    v["phase"] = phase_wire_name(status.phase);
    v["connected"] = status.connected;
    v["stats"] = stats_value(status.stats);
    // The message member is absent, not null, when there is no message.
    if (status.message) v["message"] = std::move(*status.message);
    return v;
}

}  // namespace ipc

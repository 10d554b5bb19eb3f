#pragma once
// The catalogue of the service's fixed error texts: call sites name a case, never write the text.
// Each case names its Code; a code with two texts has one case per text (code_reason).
#include <string>
#include <string_view>

#include "errors/service_error.h"

namespace errors {

// The JSON writer's one failure text: a text that is not valid UTF-8.
inline constexpr std::string_view invalid_utf8_text = "invalid UTF-8 in text";

enum class Known {
    client_hash_mismatch,
    client_path_mismatch,
    dns_decode_failed,
    dns_probe_no_answer,
    dns_probe_no_resolver,
    endpoint_resolve_bad_address,
    endpoint_resolve_bad_port,
    frame_too_large,
    handshake_not_fresh,
    handshake_timeout,
    health_check_wrong_state,
    https_probe_no_answer,
    https_probe_no_client,
    install_manifest_missing,
    invalid_allowed_ips,
    invalid_dns_empty,
    invalid_dns_list,
    invalid_endpoint_no_port,
    invalid_endpoint_bad_port,
    invalid_mtu,
    invalid_public_key_text,
    invalid_public_key_length,
    invalid_sid,
    invalid_tunnel_ip,
    ipv4_endpoint_required,
    ipv4_gateway_required,
    missing_full_tunnel_ipv4,
    private_key_corrupt,
    private_key_forbidden,
    journal_short_write,
    journal_bad_utf8,
    response_encode_failed,
    tunnel_busy,
    unsupported_protocol_version,
};

// The error of a catalogue case: its code and its fixed text.
ServiceError known(Known k);

// Fixed texts with a value inserted.
// "Perintah administrasi tidak dikenal: <command>".
ServiceError unknown_admin_command(std::string_view command);
// "Transisi <from> ke <to> tidak diizinkan".
ServiceError illegal_transition(std::string_view from, std::string_view to);
// "<path> must be owned by root and writable by no one else".
ServiceError installation_unsafe(std::string_view path);
// "<root> (ProgramData) does not exist".
ServiceError program_data_missing(std::string_view root);
// instance_lock_failed: "<path> is <found>; the instance lock must be a regular file owned by root
// with mode 0600, in a folder only root may write".
ServiceError instance_lock_unsafe(std::string_view path, std::string_view found);
// instance_lock_failed: "<path>: " and the I/O text of ERRNO_VALUE, or the system text of WIN32
// when there is no errno.
ServiceError instance_lock_failed(std::string_view path, int errno_value, uint32_t win32);
// "DNS interface tidak sesuai; observed=<observed>".
ServiceError dns_readback_mismatch(std::string_view observed);

// The status message of a rollback that could not undo everything: "Rollback incomplete, left for
// the next service start or cleanup: <left>; <code>: <message>".
std::string rollback_incomplete(std::string_view left, const ServiceError& cause);

// The status message while the tunnel's filters are gone and could not be put back: "The firewall
// filters were removed and could not be put back; the connection is not protected: <code>: <message>".
std::string protection_lost(const ServiceError& cause);

}  // namespace errors

/*
 * Maps each Known case to its Code and fixed message, and builds the remaining messages by
 * inserting values into fixed texts. known goes through entry and then text(). The other functions
 * call text, io or system directly. Several Known cases share one Code, so the case chooses the
 * message while the wire code stays the same.
 */
#include "errors/error_texts.h"

#include <string>

namespace errors {
namespace {

// text views a string literal or a namespace constant, so it outlives the call; known copies it
// into the ServiceError.
struct Entry {
    Code code;
    std::string_view text;
};

// A switch without default: a case added to Known without a text fails the build (-Wswitch).
Entry entry(Known k) {
    // Cases and codes are not one to one. Both dns_probe cases give dns_probe_failed, and the same
    // holds for the endpoint_resolve, https_probe, invalid_dns, invalid_endpoint and
    // invalid_public_key pairs. Both journal cases give recovery_journal_failed.
    switch (k) {
        case Known::client_hash_mismatch:
            return {Code::client_hash_mismatch, "Hash IPC client tidak sesuai manifest instalasi"};
        case Known::client_path_mismatch:
            return {Code::client_path_mismatch, "IPC client bukan core Larkspire yang terpasang"};
        case Known::dns_decode_failed:
            return {Code::dns_decode_failed, "name-server text is not valid UTF-8"};
        case Known::dns_probe_no_answer:
            return {Code::dns_probe_failed,
                    "Name lookups through the VPN got no answer. Check your internet connection and try again."};
        case Known::dns_probe_no_resolver:
            return {Code::dns_probe_failed, "resolver could not start"};
        case Known::endpoint_resolve_bad_address:
            return {Code::endpoint_resolve_failed, "invalid socket address"};
        case Known::endpoint_resolve_bad_port:
            return {Code::endpoint_resolve_failed, "invalid port value"};
        case Known::frame_too_large:
            return {Code::frame_too_large, "Frame IPC melebihi batas ukuran"};
        case Known::handshake_not_fresh:
            return {Code::handshake_not_fresh, "WireGuard handshake not authenticated or has expired"};
        case Known::handshake_timeout:
            return {Code::handshake_timeout,
                    "WireGuard handshake did not complete before connection timeout"};
        case Known::health_check_wrong_state:
            return {Code::health_check_wrong_state, "Health check is only valid while waiting for handshake"};
        case Known::https_probe_no_answer:
            return {Code::https_probe_failed,
                    "The Larkspire site did not answer through the VPN. Check your internet connection and try "
                    "again."};
        case Known::https_probe_no_client:
            return {Code::https_probe_failed, "the HTTP client could not be built"};
        case Known::install_manifest_missing:
            return {Code::install_manifest_missing, "stream did not contain valid UTF-8"};
        case Known::invalid_allowed_ips:
            return {Code::invalid_allowed_ips, "Allowed IPs are invalid"};
        case Known::invalid_dns_empty:
            return {Code::invalid_dns, "Daftar DNS tunnel tidak boleh kosong"};
        case Known::invalid_dns_list:
            return {Code::invalid_dns, "Tunnel DNS list is invalid"};
        case Known::invalid_endpoint_no_port:
            return {Code::invalid_endpoint, "Endpoint must contain host and port"};
        case Known::invalid_endpoint_bad_port:
            return {Code::invalid_endpoint, "Endpoint must contain host and port valid"};
        case Known::invalid_mtu:
            return {Code::invalid_mtu, "Tunnel MTU is invalid"};
        case Known::invalid_public_key_text:
            return {Code::invalid_public_key, "Public key is invalid"};
        case Known::invalid_public_key_length:
            return {Code::invalid_public_key, "Public key must be 32 bytes"};
        case Known::invalid_sid:
            return {Code::invalid_sid, "SID pengguna tidak valid untuk penyimpanan key"};
        case Known::invalid_tunnel_ip:
            return {Code::invalid_tunnel_ip, "Tunnel address is invalid"};
        case Known::ipv4_endpoint_required:
            return {Code::ipv4_endpoint_required, "Endpoint dan gateway VPN harus IPv4"};
        case Known::ipv4_gateway_required:
            return {Code::ipv4_gateway_required, "Gateway LAN harus IPv4"};
        case Known::missing_full_tunnel_ipv4:
            return {Code::missing_full_tunnel_ipv4, "Allowed IPs must include full-tunnel IPv4"};
        case Known::private_key_corrupt:
            return {Code::private_key_corrupt, "Private key tersimpan tidak berukuran 32 byte"};
        case Known::private_key_forbidden:
            return {Code::private_key_forbidden, "Private key tidak boleh dikirim melalui bridge"};
        case Known::journal_short_write:
            return {Code::recovery_journal_failed, "failed to write the whole line"};
        case Known::journal_bad_utf8:
            return {Code::recovery_journal_failed, "line is not valid UTF-8"};
        case Known::response_encode_failed:
            // Reuses the header constant, so this message matches the JSON writer's failure text
            // exactly.
            return {Code::response_encode_failed, invalid_utf8_text};
        case Known::tunnel_busy:
            return {Code::tunnel_busy, "Tunnel is in use by another user session"};
        case Known::unsupported_protocol_version:
            return {Code::unsupported_protocol_version, "Versi protokol IPC tidak didukung"};
    }
    // Reached only for a value cast into Known that names no case, since every enumerator returns
    // inside the switch.
    return {Code::internal_error, "internal_error"};
}

}  // namespace

// Example: known(Known::tunnel_busy) gives code tunnel_busy with that case's text as its message.
ServiceError known(Known k) {
    const Entry e = entry(k);
    return text(e.code, std::string(e.text));
}

ServiceError unknown_admin_command(std::string_view command) {
    // The command is inserted as given, with no quoting or escaping, so an empty command leaves
    // the text ending in the separator.
    return text(Code::unknown_admin_command, "Perintah administrasi tidak dikenal: " + std::string(command));
}

ServiceError illegal_transition(std::string_view from, std::string_view to) {
    return text(Code::illegal_transition,
                "Transisi " + std::string(from) + " ke " + std::string(to) + " tidak diizinkan");
}

ServiceError installation_unsafe(std::string_view path) {
    return text(Code::installation_unsafe,
                std::string(path) + " must be owned by root and writable by no one else");
}

// Returns a plain string rather than a ServiceError. The cause's code spelling, kept as read even
// when unknown to this build, follows the list of what was left. Example: left "routes" with cause
// route_delete_failed and message "x" ends in "routes; route_delete_failed: x".
std::string rollback_incomplete(std::string_view left, const ServiceError& cause) {
    return "Rollback incomplete, left for the next service start or cleanup: " + std::string(left) + "; " +
           cause.code.spelling() + ": " + cause.message;
}

std::string protection_lost(const ServiceError& cause) {
    // Same "<code>: <message>" tail as rollback_incomplete, but with no list of leftovers.
    return "The firewall filters were removed and could not be put back; the connection is not protected: " +
           std::string(cause.code.spelling()) + ": " + cause.message;
}

ServiceError program_data_missing(std::string_view root) {
    return text(Code::program_data_missing, std::string(root) + " (ProgramData) does not exist");
}

ServiceError instance_lock_unsafe(std::string_view path, std::string_view found) {
    // found is inserted unchanged; the result carries the same code as instance_lock_failed()
    // below, so a caller cannot tell the two apart by code alone.
    return text(Code::instance_lock_failed, std::string(path) + " is " + std::string(found) +
                                                "; the instance lock must be a regular file owned by "
                                                "root with mode 0600, in a folder only root may write");
}

ServiceError instance_lock_failed(std::string_view path, int errno_value, uint32_t win32) {
    // A nonzero errno_value wins and win32 is then ignored. Only the cause's message is kept,
    // prefixed by the path, under instance_lock_failed.
    const ServiceError cause = errno_value != 0 ? io(Code::instance_lock_failed, errno_value)
                                                : system(Code::instance_lock_failed, win32);
    return text(Code::instance_lock_failed, std::string(path) + ": " + cause.message);
}

ServiceError dns_readback_mismatch(std::string_view observed) {
    // observed is appended after "observed=" as is, so an empty value leaves the text ending in
    // "=".
    return text(Code::dns_readback_mismatch, "DNS interface tidak sesuai; observed=" + std::string(observed));
}

}  // namespace errors

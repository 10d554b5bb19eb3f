#pragma once
// Every error code of the service and the bridge. Its wire spelling stands in code.cpp, in one
// switch without default: an enumerator added here without a spelling does not build.
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

// Enumerators take no explicit values: the walk over all codes counts up from zero.
enum class Code {
    already_connected,
    best_route_failed,
    client_hash_mismatch,
    client_hash_open_failed,
    client_hash_read_failed,
    client_limit_reached,
    client_path_failed,
    client_path_mismatch,
    client_pid_failed,
    client_process_failed,
    client_session_failed,
    core_hash_invalid,
    core_hash_missing,
    dns_clear_failed,
    dns_decode_failed,
    dns_probe_empty,
    dns_probe_failed,
    dns_read_failed,
    dns_readback_mismatch,
    dns_set_failed,
    dpapi_empty_output,
    dpapi_failed,
    endpoint_ipv4_not_found,
    endpoint_ipv4_required,
    endpoint_resolve_failed,
    frame_encode_failed,
    frame_too_large,
    handshake_not_fresh,
    handshake_timeout,
    health_check_wrong_state,
    https_probe_failed,
    https_probe_status_failed,
    illegal_transition,
    impersonation_failed,
    install_manifest_missing,
    installation_unsafe,
    instance_lock_failed,
    interface_guid_failed,
    interface_update_failed,
    interface_verify_failed,
    internal_error,
    invalid_allowed_ips,
    invalid_dns,
    invalid_endpoint,
    invalid_frame_json,
    invalid_mtu,
    invalid_peer_config,
    invalid_public_key,
    invalid_request,
    invalid_request_json,
    invalid_sid,
    invalid_tunnel_ip,
    ipv4_address_required,
    ipv4_endpoint_required,
    ipv4_gateway_required,
    key_acl_failed,
    key_directory_missing,
    key_storage_failed,
    missing_full_tunnel_ipv4,
    mtu_readback_mismatch,
    pipe_accept_failed,
    pipe_closed_early,
    pipe_connect_failed,
    pipe_create_failed,
    pipe_disconnect_failed,
    pipe_flush_failed,
    pipe_read_failed,
    pipe_write_failed,
    pipe_write_zero,
    private_key_corrupt,
    private_key_forbidden,
    program_data_missing,
    recovery_journal_failed,
    recovery_luid_missing,
    response_decode_failed,
    response_encode_failed,
    route_create_failed,
    route_delete_failed,
    route_prefix_invalid,
    route_readback_failed,
    route_readback_mismatch,
    route_record_invalid,
    route_record_required,
    route_verify_failed,
    service_already_running,
    service_directory_missing,
    service_path_failed,
    service_request_failed,
    service_state_poisoned,
    service_stopping,
    too_many_arguments,
    tunnel_busy,
    tunnel_luid_missing,
    tunnel_missing,
    tunnel_owned_by_other_user,
    unknown_admin_command,
    unknown_bridge_command,
    unsupported_protocol_version,
    vpn_service_unavailable,
    wfp_engine_open_failed,
    wfp_filter_add_failed,
    wfp_filter_verify_failed,
    wfp_provider_add_failed,
    wfp_provider_verify_failed,
    wfp_sublayer_add_failed,
    wfp_transaction_begin_failed,
    wfp_transaction_commit_failed,
    windows_service_failed,
    wintun_adapter_busy,
    wintun_load_failed,
    wintun_start_failed,
    wireguard_config_invalid,
};

// The wire spelling of a code; empty for a value that is no enumerator.
std::string_view spelling(Code code);

// A code as an error record carries it: made from an enumerator by the service and the bridge,
// or read from a service's answer. The bridge passes on whatever code the service sent, one
// this build does not know included, so the record keeps the spelling and never maps it back
// to an enumerator. It compares with an enumerator or another code, never with a text.
class WireCode {
public:
    WireCode() = default;
    WireCode(Code code) : spelling_(errors::spelling(code)) {}  // implicit: a call site names the enumerator
    // A code read from the wire, kept as it was spelled.
    static WireCode read(std::string spelling) { return WireCode(std::move(spelling)); }

    const std::string& spelling() const { return spelling_; }

    friend bool operator==(const WireCode&, const WireCode&) = default;
    friend bool operator==(const WireCode& wire, Code code) {
        return wire.spelling_ == errors::spelling(code);
    }

private:
    explicit WireCode(std::string spelling) : spelling_(std::move(spelling)) {}
    std::string spelling_;
};

std::ostream& operator<<(std::ostream& out, const WireCode& code);

}  // namespace errors

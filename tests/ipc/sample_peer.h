#pragma once
// A PeerConfig that passes every check, for tests to change one field of.
#include "ipc/peer_config.h"

inline ipc::PeerConfig valid_peer_config(std::string endpoint = "vpn-1.example.com:51820") {
    ipc::PeerConfig c;
    c.tunnel_ip = "10.8.0.5/32";
    c.dns = {"1.1.1.1"};
    c.endpoint = std::move(endpoint);
    c.server_public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    c.allowed_ips = {"0.0.0.0/0"};
    c.persistent_keepalive = 25;
    c.mtu = 1280;
    return c;
}

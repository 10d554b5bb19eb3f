#pragma once
// The mark (SO_MARK) the tunnel's own UDP socket carries: the kill switch's endpoint permit passes
// only packets with it, so no other local process reaches the endpoint outside the tunnel. No
// routing rule of ours uses it.
#include <cstdint>

namespace platform {

inline constexpr uint32_t tunnel_socket_mark = 0x4c6b0a01;

}  // namespace platform

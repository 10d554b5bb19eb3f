#!/bin/bash
# Tunnel benchmark (root): our tunnel against a wireguard-go client in one lab, on its one
# wireguard-go server, in interleaved rounds; then connects through the real service against the
# same steps by hand. Prints `NAME: ours X, wireguard-go Y, ratio Z` per measure (see tunnel_bench.py).
# usage: bench/tunnel/tunnel_bench.sh [BUILD_DIR]     (default: ./build; -h prints this)
#   ROUNDS (3), SECONDS_RUN (10), IDLE_SECONDS (10), CONNECTS (5) in the environment change the runs.
#   OLD_BUILD=DIR runs that build of our tunnel in the same rounds too and compares the two.
#   PLACEMENT=behind (default): the receiver (iperf3 server, ping target) sits one hop behind the VPN
#     server, on a link that receives as a card does (threaded NAPI with GRO), as on the internet.
#   PLACEMENT=server: the receiver sits on the VPN server itself, behind its TUN device.
#   BUSY=N runs the rounds beside N busy loops (0, none, by default).
#   SERVER_BUFFERS=default leaves the server's UDP socket buffers at the kernel's defaults (raised: 8 MiB).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case ${1:-} in -h | --help)
    sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
esac
build=$(cd "${1:-$root/build}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "tunnel_bench: needs root" >&2; exit 77; }
exec "$root/tests/lab/lab.sh" run python3 "$here/tunnel_bench.py" "$build"

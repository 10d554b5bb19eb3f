#!/bin/sh
# The rekey soak: our tunnel against the lab's wireguard-go server for MINUTES (11 by default) with
# pings both ways, the server making the rekeys for the first half and our tunnel for the second;
# prints one line per half: who made each handshake, the time between them, the pings lost and
# those lost near a rekey.
#   bench/soak/rekey_soak.sh [MINUTES]        (root; builds the soak program first)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${LARKSPIRE_BUILD_DIR:-$root/build}
minutes=${1:-11}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target lk_libwg_rekey_soak
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
LK_REKEY_SOAK_MINUTES=$minutes "$root/tests/lab/lab.sh" run "$root/tests/lab/lab.sh" cli \
    "$build/tests/lk-libwg/lk_libwg_rekey_soak" >"$out" 2>&1 || status=$?
if [ $status -eq 0 ]; then grep -E '^REKEY_SOAK ' "$out"; else cat "$out"; fi
exit $status

#!/bin/sh
# The long soaks, each in a lab of its own (root; each builds its program first):
#   bench/soak/soak.sh [N]                1,000 connect/disconnect cycles (or N) through one bridge
#                                         against the service, printing the service's open
#                                         descriptors, threads and resident memory after the first and
#                                         the last cycle, and whether the client's routes and nft
#                                         rules are the same
#   bench/soak/soak.sh rekeys [MINUTES]   our tunnel against the lab's wireguard-go server for MINUTES
#                                         (11 by default) with pings both ways, the server making the
#                                         rekeys for the first half and our tunnel for the second;
#                                         prints per half who made each handshake, the time between
#                                         them, the pings lost and those lost near a rekey
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${LARKSPIRE_BUILD_DIR:-$root/build}
if [ "${1:-}" = rekeys ]; then
    target=lk_libwg_rekey_soak summary=REKEY_SOAK
    set -- env LK_REKEY_SOAK_MINUTES="${2:-11}" "$root/tests/lab/lab.sh" run "$root/tests/lab/lab.sh" cli \
        "$build/tests/lk-libwg/lk_libwg_rekey_soak"
else
    target=e2e_soak_test summary=soak
    set -- env LK_SOAK_CYCLES="${1:-1000}" "$root/tests/e2e/e2e_run.sh" "$build/tests/e2e/e2e_soak_test"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$@" >"$out" 2>&1 || status=$?
if [ $status -eq 0 ]; then grep -E "^$summary " "$out"; else cat "$out"; fi
exit $status

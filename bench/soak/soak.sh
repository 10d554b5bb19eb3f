#!/bin/sh
# The long soak: 1,000 connect/disconnect cycles (or N) through one bridge against the service in a
# lab of its own, printing the service's open descriptors, threads and resident memory after the
# first and the last cycle, and whether the client's routes and nft rules are the same.
#   bench/soak/soak.sh [N]        (root; builds the e2e soak program first)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${LARKSPIRE_BUILD_DIR:-$root/build}
cycles=${1:-1000}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target e2e_soak_test
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
LK_SOAK_CYCLES=$cycles "$root/tests/e2e/e2e_run.sh" "$build/tests/e2e/e2e_soak_test" >"$out" 2>&1 || status=$?
if [ $status -eq 0 ]; then grep -E '^soak ' "$out"; else cat "$out"; fi
exit $status

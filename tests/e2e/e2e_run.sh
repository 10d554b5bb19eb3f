#!/bin/sh
# Runs a lab test program inside a lab of its own (tests/lab/lab.sh run), torn down on every exit.
#   e2e_run.sh PROGRAM [ARG...]
# Exits 77 (skipped) when not root. A listing of the program's cases needs no lab.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for arg in "$@"; do
    [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if [ "$(id -u)" -ne 0 ]; then
    echo "e2e: needs root (network namespaces, TUN, routes, nftables); skipped" >&2
    exit 77
fi
if [ -z "${LAB_PREFIX:-}" ] || [ ! -e "/run/netns/${LAB_NS_CLI:-}" ]; then
    exec "$here/../lab/lab.sh" run "$0" "$@"
fi
exec "$@"

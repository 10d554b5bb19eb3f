#!/bin/sh
# The service attacked by an unprivileged local user (uid nobody): a squatter on the pipe's name
# before the service starts, 300 idle connections and a slow-trickling client. Prints the service's
# CPU while squatted, a verified bridge's `status` time under attack as a ratio to an idle service,
# and how long the stop takes.
#   bench/attack/attack_bench.sh [BUILD]     (root; BUILD defaults to LARKSPIRE_BUILD_DIR or build/)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${LARKSPIRE_BUILD_DIR:-$root/build}}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "attack bench: needs root" >&2
    exit 77
fi
# The service's socket folder is a temp folder seen only inside this mount namespace.
mkdir -p /run/larkspire
folder=$(mktemp -d)
chmod 0755 "$folder"
trap 'rm -rf "$folder"' EXIT
unshare -m --propagation private sh -c 'mount --bind "$0" /run/larkspire && exec "$@"' "$folder" \
    python3 "$root/bench/attack/attack_bench.py" "$build"

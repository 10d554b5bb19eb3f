#!/bin/sh
# Runs a client of the service that service_in_lab.sh started with the same STATE: in the lab's
# client namespace, with STATE as its /run/larkspire (the folder of the service's socket), in a
# mount namespace of its own, so that nothing else on the machine sees that folder.
#
#   client_in_lab.sh STATE PROGRAM [ARG...]     (needs LAB_NS_CLI)
set -eu
[ $# -ge 2 ] || { echo "usage: $0 STATE PROGRAM [ARG...]" >&2; exit 2; }
# The mount point; empty on the machine itself.
mkdir -p /run/larkspire
exec ip netns exec "$LAB_NS_CLI" unshare -m --propagation private sh -c '
    mount --bind "$0" /run/larkspire
    exec "$@"' "$@"

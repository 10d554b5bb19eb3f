#!/bin/bash
# Runs the network lab test inside a lab of its own: a wireguard-go client as the tunnel, then the
# test binary in the client namespace, once with the lab CA trusted and once without.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/../lab/lab.sh
bin=$1
if [ -z "${LAB_PREFIX:-}" ] || [ ! -e "/run/netns/${LAB_NS_CLI:-}" ]; then
    exec "$lab" run "$0" "$@"
fi
"$lab" client-wggo
"$lab" cli-ca "$bin" --gtest_filter='-*untrusted*'
"$lab" cli "$bin" --gtest_filter='*untrusted*'

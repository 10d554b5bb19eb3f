#!/bin/sh
# Runs a program in a network namespace of its own with only its loopback up, so the backend
# address fixed by the build settings (a loopback port) belongs to this run alone, whoever else runs
# tests on the machine. Without root the program runs as it is, told why its cases skip.
set -eu
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then
    LK_NO_NETNS="needs root and unshare for a network namespace of its own" exec "$@"
fi
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"

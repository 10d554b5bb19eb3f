#!/bin/sh
# Runs a program on an X display of its own (Xvfb picks a free display number); the server is
# stopped on every exit.
set -eu
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "skipped: Xvfb is needed (tools/install-deps)" >&2
    exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lk-screens-XXXXXX")
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
mkfifo "$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/displayfd" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r display <"$tmp/displayfd"
export DISPLAY=":$display"
unset QT_QPA_PLATFORM
"$@"

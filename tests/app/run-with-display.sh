#!/bin/sh
# Runs a program in an X display of its own (Xvfb, a free display number chosen by the server)
# with a system-tray host (trayer) on it; both are stopped on every exit. $LK_XVFB_SCREEN sets the
# screen (width x height x depth; 1280x1024x24 unless told).
set -eu
if ! command -v Xvfb >/dev/null 2>&1 || ! command -v trayer >/dev/null 2>&1; then
    echo "skipped: Xvfb and trayer are needed (tools/install-deps)" >&2
    exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lk-display-XXXXXX")
xvfb_pid=""
trayer_pid=""
cleanup() {
    [ -n "$trayer_pid" ] && kill "$trayer_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
mkfifo "$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 "${LK_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp 3>"$tmp/displayfd" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
# Xvfb writes its display number once it accepts clients.
read -r display <"$tmp/displayfd"
export DISPLAY=":$display"
unset QT_QPA_PLATFORM
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    >"$tmp/trayer.log" 2>&1 &
trayer_pid=$!
"$@"

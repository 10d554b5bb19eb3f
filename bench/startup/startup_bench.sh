#!/bin/sh
# The app's start-up against the smallest Qt Quick window, side by side on one X display and one
# renderer: the time from starting the program to its first frame on screen, and its memory (RSS)
# a second later, each the median of RUNS alternating runs, printed as ratios against the peer.
#     bench/startup/startup_bench.sh [RUNS]     (the build folder: $LARKSPIRE_BUILD_DIR or build/)
# It runs inside an X display of its own (tests/app/run-with-display.sh) when $DISPLAY is unset.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${LARKSPIRE_BUILD_DIR:-$root/build}
runs=${1:-9}
if [ -z "${DISPLAY:-}" ]; then
    exec "$root/tests/app/run-with-display.sh" "$0" "$@"
fi
app="$build/apps/desktop/lib/larkspire_desktop_probe"
peer="$build/bench/startup/startup_peer"
for f in "$app" "$peer"; do
    [ -x "$f" ] || { echo "missing $f (cmake --build $build --target larkspire_desktop_probe startup_peer)" >&2; exit 1; }
done

# One run of $1: "<ms to the first frame> <RSS kB one second later>".
run_once() {
    home=$(mktemp -d "${TMPDIR:-/tmp}/lk-startup-XXXXXX")
    out="$home/out"
    fifo="$home/in"
    mkfifo "$fifo"
    start=$(date +%s%N)
    # A fresh user each run (no stored session or settings); the app's input stays open.
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home" \
        LK_PROBE_FIRST_FRAME=1 "$1" <"$fifo" >"$out" 2>/dev/null &
    pid=$!
    exec 9>"$fifo"
    frame=""
    for _ in $(seq 1 200); do
        frame=$(sed -n 's/^event firstframe //p' "$out" | head -n 1)
        [ -n "$frame" ] && break
        sleep 0.05
    done
    sleep 1
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    exec 9>&-
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$home"
    [ -n "$frame" ] || { echo "no first frame from $1" >&2; exit 1; }
    echo "$(( (frame - start) / 1000000 )) $rss"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"${TMPDIR:-/tmp}/lk-startup-app.$$"
: >"${TMPDIR:-/tmp}/lk-startup-peer.$$"
# A first run of each warms the caches (libraries, fonts) for both alike.
run_once "$app" >/dev/null
run_once "$peer" >/dev/null
for _ in $(seq 1 "$runs"); do
    run_once "$app" >>"${TMPDIR:-/tmp}/lk-startup-app.$$"
    run_once "$peer" >>"${TMPDIR:-/tmp}/lk-startup-peer.$$"
done
app_ms=$(cut -d' ' -f1 "${TMPDIR:-/tmp}/lk-startup-app.$$" | median)
app_rss=$(cut -d' ' -f2 "${TMPDIR:-/tmp}/lk-startup-app.$$" | median)
peer_ms=$(cut -d' ' -f1 "${TMPDIR:-/tmp}/lk-startup-peer.$$" | median)
peer_rss=$(cut -d' ' -f2 "${TMPDIR:-/tmp}/lk-startup-peer.$$" | median)
rm -f "${TMPDIR:-/tmp}/lk-startup-app.$$" "${TMPDIR:-/tmp}/lk-startup-peer.$$"
echo "first frame: app ${app_ms} ms, peer ${peer_ms} ms, ratio $(echo "$app_ms $peer_ms" | awk '{ printf "%.2f", $1 / $2 }')x (goal <= 1.3x)"
echo "RSS:         app ${app_rss} kB, peer ${peer_rss} kB, ratio $(echo "$app_rss $peer_rss" | awk '{ printf "%.2f", $1 / $2 }')x (goal <= 1.2x)"

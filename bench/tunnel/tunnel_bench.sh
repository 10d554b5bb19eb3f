#!/bin/bash
# Tunnel benchmark (root): sets up the lab twice and prints, from one run,
#   - iperf3 TCP throughput through our tunnel / through a wireguard-go client against the same server
#   - idle wake-ups per second of our worker thread (its context switches over 10 s without traffic)
#   - CPU time the client tunnel and the wireguard-go server spent during each iperf3 run, per Gbit
#     moved: the server is the same in both runs, so when it is the busier one it caps both
# usage: bench/tunnel/tunnel_bench.sh [BUILD_DIR]     (default: ./build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
lab=$root/tests/lab/lab.sh
[ "$(id -u)" -eq 0 ] || { echo "tunnel_bench: needs root" >&2; exit 77; }
export SECONDS_IPERF=${SECONDS_IPERF:-5} IDLE_SECONDS=${IDLE_SECONDS:-10}
out=$(mktemp -d "${TMPDIR:-/tmp}/lk-tunnel-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT

bps() { python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$1"; }
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }   # user + system CPU time, clock ticks

# iperf3 through the lab's tunnel, recording the CPU ticks of CLIENT_PID and of the server in NAME.cpu.
measure() {
    local name=$1 client=$2 server c1 s1
    server=$(cat "$LAB_DIR/wgsrv.pid")
    c1=$(ticks "$client") s1=$(ticks "$server")
    "$lab" cli iperf3 -c "$LAB_INSIDE_HOST" -t "$SECONDS_IPERF" --connect-timeout 5000 -J >"$out/$name.json" || true
    echo "$(($(ticks "$client") - c1)) $(($(ticks "$server") - s1))" >"$out/$name.cpu"
}

# Our tunnel: lk_tunnel_up holds it while its standard input stays open.
ours() {
    coproc UP { exec "$lab" cli "$build/bench/tunnel/lk_tunnel_up" "$build/native/platform/tun/liblktun.so"; }
    local line pid tid
    read -r line <&"${UP[0]}"
    pid=${line#up }
    "$lab" cli ping -c 3 -W 2 "$LAB_INSIDE_HOST" >/dev/null || echo "tunnel_bench: no ping through our tunnel" >&2
    measure ours "$pid"
    tid=$(grep -lx lk-tunnel /proc/"$pid"/task/*/comm | head -1 | cut -d/ -f5)
    local s1 s2
    s1=$(awk '/ctxt_switches/ {s+=$2} END {print s}' /proc/"$pid"/task/"$tid"/status)
    sleep "$IDLE_SECONDS"   # the quantity measured is what happens while nothing does
    s2=$(awk '/ctxt_switches/ {s+=$2} END {print s}' /proc/"$pid"/task/"$tid"/status)
    echo $(((s2 - s1))) >"$out/wakeups"
    exec {UP[1]}>&-
    wait "$UP_PID" || true
}

reference() {
    "$lab" client-wggo
    "$lab" cli ping -c 3 -W 2 "$LAB_INSIDE_HOST" >/dev/null
    measure wggo "$(cat "$LAB_DIR/wgcli.pid")"
}

export -f ours reference bps ticks measure
export lab build out
"$lab" run bash -c ours
"$lab" run bash -c reference

ours_bps=$(bps "$out/ours.json" 2>/dev/null || echo 0)
wggo_bps=$(bps "$out/wggo.json")
wakeups=$(cat "$out/wakeups")
python3 - "$ours_bps" "$wggo_bps" "$wakeups" "$IDLE_SECONDS" "$(cat "$out/ours.cpu")" "$(cat "$out/wggo.cpu")" \
    "$(getconf CLK_TCK)" "$SECONDS_IPERF" <<'PY'
import sys
ours, ref, wake, secs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ours_cli, ours_srv = map(int, sys.argv[5].split())
ref_cli, ref_srv = map(int, sys.argv[6].split())
tck, run = int(sys.argv[7]), int(sys.argv[8])
def per_gbit(ticks, bps):
    return ticks / tck / (bps * run / 1e9) if bps else float("inf")
print(f"throughput ours      {ours/1e6:10.1f} Mbit/s")
print(f"throughput wireguard-go {ref/1e6:7.1f} Mbit/s")
print(f"throughput ratio     {ours/ref if ref else 0:10.3f}   (goal >= 1.5)")
print(f"idle wake-ups        {wake/secs:10.2f} /s (goal <= 1/s beyond the engine's timers)")
print(f"client CPU per Gbit  ours {per_gbit(ours_cli, ours):.2f} s, wireguard-go {per_gbit(ref_cli, ref):.2f} s, "
      f"ratio {per_gbit(ref_cli, ref) / per_gbit(ours_cli, ours) if ours and ours_cli else 0:.2f} (higher = ours cheaper)")
print(f"server CPU share     {ours_srv/tck/run*100:.0f}% with ours, {ref_srv/tck/run*100:.0f}% with wireguard-go "
      f"(of one core; the same wireguard-go server in both runs)")
PY

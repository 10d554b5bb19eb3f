#!/bin/bash
# Connects through the real service on a lossy link: random loss on the lab's router (both ways,
# every packet), TRIES connects at each LOSS, each with a fresh server peer, so that every try has a
# handshake of its own to make. Prints, for each loss, how many tries ended healthy against how
# many completed their handshake (the server saw it), and what the others failed with. Not run by CI.
#   bench/lossy/lossy_connects.sh [BUILD_DIR]      (root; LOSSES="15 30" TRIES=20)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${LARKSPIRE_BUILD_DIR:-$root/build}}
losses=${LOSSES:-15 30}
tries=${TRIES:-20}
[ "$(id -u)" -eq 0 ] || { echo "lossy: needs root" >&2; exit 1; }
supervisor=$build/tools/supervisor/larkspire_supervisor

# shellcheck source=../../tests/lab/lab.sh
LAB_NO_MAIN=1 source "$root/tests/lab/lab.sh"
service_pid='' bridge_pid=''
finish() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -n "$bridge_pid" ]; then
        exec {bridge_in}>&- 2>/dev/null || true
        wait "$bridge_pid" 2>/dev/null || true
    fi
    if [ -n "$service_pid" ]; then
        echo stop >&"${service[1]}" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    lab_down >/dev/null 2>&1 || true
    exit $rc
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

lab_up >/dev/null
export LAB_NS_CLI LAB_CA_BUNDLE
install=$LAB_DIR/install data=$LAB_DIR/programdata state=$LAB_DIR/run-larkspire
mkdir -p "$data" "$state"
"$root/tools/stage-install" --native "$build" "$install" >/dev/null
coproc service { ProgramData=$data exec "$root/tests/e2e/service_in_lab.sh" "$state" "$supervisor" \
    "$install/larkspire_vpn_service" 2>"$LAB_DIR/service.log"; }
service_pid=$service_PID
read -r -t 30 report <&"${service[0]}" || report=''
[ "$report" = READY ] || { echo "lossy: the service did not start" >&2; cat "$LAB_DIR/service.log" >&2; exit 1; }
mkfifo "$LAB_DIR/bridge.in" "$LAB_DIR/bridge.out"
"$root/tests/e2e/client_in_lab.sh" "$state" "$install/larkspire_desktop_core" \
    <"$LAB_DIR/bridge.in" >"$LAB_DIR/bridge.out" &
bridge_pid=$!
exec {bridge_in}>"$LAB_DIR/bridge.in" {bridge_out}<"$LAB_DIR/bridge.out"
id=10
ask() {
    id=$((id + 1))
    printf '%s\n' "${1/@ID@/$id}" >&"$bridge_in"
    read -r -t 120 answer <&"$bridge_out" || { echo "lossy: no answer from the bridge" >&2; exit 1; }
}
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); [v:=v.get(k, "") for k in sys.argv[2:]]; print(v)' "$@"; }

ask '{"id":@ID@,"command":"public_key"}'
key=$(field "$answer" result public_key)
connect="{\"id\":@ID@,\"command\":\"connect\",\"payload\":{\"tunnel_ip\":\"$LAB_CLIENT_ADDR/32\",\"dns\":[\"$LAB_DNS\"],\
\"endpoint\":\"$LAB_ENDPOINT\",\"server_public_key\":\"$LAB_SERVER_PUBLIC_KEY\",\"allowed_ips\":[\"0.0.0.0/0\"],\
\"persistent_keepalive\":25,\"mtu\":1420,\"kill_switch_enabled\":false,\"allow_lan\":false}}"

for loss in $losses; do
    lab_isp nft -f - <<NFT
table ip lkloss {
    chain lkfw {
        type filter hook forward priority -10;
        numgen random mod 100 < $loss drop
    }
}
NFT
    healthy=0 shaken=0 failures=''
    for ((i = 1; i <= tries; i++)); do
        lab_srv wg set "$LAB_WG_SERVER_IF" peer "$key" remove
        lab_srv wg set "$LAB_WG_SERVER_IF" peer "$key" allowed-ips "$LAB_CLIENT_ADDR/32"
        start=$(date +%s.%N)
        ask "$connect"
        took=$(python3 -c "import time; print(f'{time.time() - $start:.1f}')")
        ok=$(field "$answer" ok)
        seen=$(lab_srv wg show "$LAB_WG_SERVER_IF" latest-handshakes | awk -v k="$key" '$1 == k {print $2}')
        [ "${seen:-0}" != 0 ] && shaken=$((shaken + 1))
        if [ "$ok" = True ]; then
            healthy=$((healthy + 1))
            ask '{"id":@ID@,"command":"disconnect"}'
            echo "loss $loss% try $i: healthy in $took s"
        else
            error=$(field "$answer" error)
            echo "loss $loss% try $i: failed in $took s (handshake ${seen:-0}): $error"
            failures+="  $error"$'\n'
        fi
    done
    lab_isp nft delete table ip lkloss
    echo "== loss $loss%: healthy $healthy / handshake completed $shaken of $tries tries"
    [ -n "$failures" ] && printf '%s' "$failures" | sort | uniq -c
done
ask '{"id":@ID@,"command":"shutdown"}'
wait "$bridge_pid" || true
bridge_pid=''

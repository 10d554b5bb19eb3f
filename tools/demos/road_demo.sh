#!/bin/bash
# The native road as a demo a person can watch, from a finished build (tools/demo builds first):
# a three-namespace lab with a WireGuard server (tests/lab/lab.sh), the service installed into a
# temp folder with its manifest.sha256 and adapter library and started by the supervisor in the
# lab's client namespace, the bridge driven with JSON lines (health, public_key, connect, status,
# stats, disconnect, shutdown), a ping and an HTTPS fetch through the tunnel. Everything is removed
# at the end, also on failure or Ctrl-C.
#   tools/demos/road_demo.sh [BUILD_DIR]        (root)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${LARKSPIRE_BUILD_DIR:-$root/build}}

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: built; the road demo needs root (network namespaces, TUN, routes, nftables)" >&2
    exit 1
fi
service_exe=$build/apps/desktop/native/src/service/larkspire_vpn_service
bridge_exe=$build/apps/desktop/native/src/bridge/larkspire_desktop_core
tun_lib=$build/native/platform/tun/liblktun.so
supervisor=$build/tools/supervisor/larkspire_supervisor
for f in "$service_exe" "$bridge_exe" "$tun_lib" "$supervisor"; do
    [ -e "$f" ] || { echo "demo: $f was not built" >&2; exit 1; }
done

bold=$(printf '\033[1m') dim=$(printf '\033[2m') off=$(printf '\033[0m')
[ -t 1 ] || bold='' dim='' off=''
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$off"; }
show() { printf '%s$ %s%s\n' "$dim" "$*" "$off"; "$@"; }

# shellcheck source=../tests/lab/lab.sh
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
    say "lab down"
    lab_down
    exit $rc
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "lab up: client, ISP and server namespaces; wireguard-go, dnsmasq and HTTPS in the server"
lab_up
export LAB_NS_CLI LAB_CA_BUNDLE
echo "namespaces $LAB_NS_CLI $LAB_NS_ISP $LAB_NS_SRV; WireGuard server at $LAB_ENDPOINT"

say "install the service into a temp folder, with its manifest and adapter library"
install=$LAB_DIR/install data=$LAB_DIR/programdata state=$LAB_DIR/run-larkspire
mkdir -p "$data" "$state"
"$root/tools/stage-install" --native "$build" "$install"
show ls "$install"
show cat "$install/manifest.sha256"

say "start the service under the supervisor in the client namespace"
coproc service { ProgramData=$data exec "$root/tests/e2e/service_in_lab.sh" "$state" "$supervisor" \
    "$install/larkspire_vpn_service" 2>"$LAB_DIR/service.log"; }
service_pid=$service_PID
read -r -t 30 report <&"${service[0]}" || report=''
echo "supervisor: $report"
[ "$report" = READY ] || { echo "demo: the service did not start:" >&2; cat "$LAB_DIR/service.log" >&2; exit 1; }

say "start the bridge (it sends its start-up disconnect, id 0) and drive it with JSON lines"
mkfifo "$LAB_DIR/bridge.in" "$LAB_DIR/bridge.out"
"$root/tests/e2e/client_in_lab.sh" "$state" "$install/larkspire_desktop_core" \
    <"$LAB_DIR/bridge.in" >"$LAB_DIR/bridge.out" &
bridge_pid=$!
exec {bridge_in}>"$LAB_DIR/bridge.in" {bridge_out}<"$LAB_DIR/bridge.out"
ask() {
    printf '%s-> %s%s\n' "$dim" "$1" "$off"
    printf '%s\n' "$1" >&"$bridge_in"
    read -r -t 90 answer <&"$bridge_out" || { echo "demo: no answer from the bridge" >&2; exit 1; }
    printf '<- %s\n' "$answer"
}
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); [v:=v[k] for k in sys.argv[2:]]; print(v)' "$@"; }

ask '{"id":1,"command":"health"}'
ask '{"id":2,"command":"public_key"}'
key=$(field "$answer" result public_key)
say "the lab server learns this device's public key (what the backend would provision)"
show lab_srv wg set "$LAB_WG_SERVER_IF" peer "$key" allowed-ips "$LAB_CLIENT_ADDR/32"

say "connect"
ask "{\"id\":3,\"command\":\"connect\",\"payload\":{\"tunnel_ip\":\"$LAB_CLIENT_ADDR/32\",\"dns\":[\"$LAB_DNS\"],\
\"endpoint\":\"$LAB_ENDPOINT\",\"server_public_key\":\"$LAB_SERVER_PUBLIC_KEY\",\"allowed_ips\":[\"0.0.0.0/0\"],\
\"persistent_keepalive\":25,\"mtu\":1420,\"kill_switch_enabled\":true,\"allow_lan\":false}}"
connected=$(field "$answer" ok)
if [ "$connected" = True ]; then
    say "the client machine while connected"
    show lab_cli ip -4 route show
    show lab_cli ip -brief addr show dev Larkspire
    show cat "/etc/netns/$LAB_NS_CLI/resolv.conf"
    show lab_cli nft list table inet larkspire

    say "traffic through the tunnel"
    show lab_cli ping -c 3 "$LAB_INSIDE_HOST"
    show lab_cli_ca curl -sS --max-time 10 -w '\n(HTTP %{http_code} from %{remote_ip})\n' "$LAB_SITE_URL"
    show lab_cli dig +short "$LAB_SITE_HOST"
    echo "(the ISP's resolver would have answered $LAB_LEAK_ADDR; DNS to it is blocked while connected:)"
    show lab_cli dig +time=1 +tries=1 "@$LAB_ISP_DNS" "$LAB_SITE_HOST" || true
    show lab_srv wg show "$LAB_WG_SERVER_IF" latest-handshakes
else
    echo "demo: connect failed: $(field "$answer" error)" >&2
    exit 1
fi

say "status and counters"
ask '{"id":4,"command":"status"}'
ask '{"id":5,"command":"stats"}'

say "disconnect"
ask '{"id":6,"command":"disconnect"}'
show lab_cli ip -4 route show
show cat "/etc/netns/$LAB_NS_CLI/resolv.conf"
ask '{"id":7,"command":"shutdown"}'
wait "$bridge_pid" || true
bridge_pid=''

say "stop the service"
echo stop >&"${service[1]}"
while read -r -t 30 report <&"${service[0]}"; do echo "supervisor: $report"; done
wait "$service_pid" || true
service_pid=''

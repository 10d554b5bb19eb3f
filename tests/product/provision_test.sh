#!/bin/bash
# The dev backend against the lab's real wireguard-go server: a device's peer is added with `wg set`
# (the server then lists its key with the handed-out address) and reported provisioned; revoking the
# device removes the peer from the server again.
#   tests/product/provision_test.sh BUILD_DIR        (root; exits 77 when not root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "provision test: needs root (network namespaces); skipped" >&2
    exit 77
fi
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
if [ -z "${LAB_PREFIX:-}" ] || [ ! -e "/run/netns/${LAB_NS_CLI:-}" ]; then
    exec "$root/tests/lab/lab.sh" run "$0" "$build"
fi

LAB_NO_MAIN=1 source "$root/tests/lab/lab.sh"
source "$here/product_lib.sh"
PRODUCT_WORK=$LAB_DIR/product
mkdir -p "$PRODUCT_WORK"
trap 'product_stop' EXIT
PRODUCT_BACKEND=$build/tools/devbackend/larkspire_devbackend
product_seed "$PRODUCT_WORK/seed.json"
product_backend_start "$PRODUCT_WORK/backend" "$PRODUCT_WORK/seed.json"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# One call to the dev backend from the client namespace: METHOD PATH [BODY]; prints the answer.
token=''
call() {
    local extra=(-H "Authorization: Bearer ${token:-dev-publishable-key}")
    [ $# -lt 3 ] || extra+=(--data "$3")
    lab_cli curl -sS --max-time 10 -X "$1" -H 'apikey: dev-publishable-key' -H 'Content-Type: application/json' \
        "${extra[@]}" "http://127.0.0.1:54321$2"
}
member() { /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
server_peers() { lab_srv wg show "$LAB_WG_SERVER_IF" allowed-ips; }
# Waits (checking as the server changes, for at most 10 s) until CMD succeeds.
await() {
    local what=$1 deadline=$((SECONDS + 10))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
        sleep 0.1
    done
}

email=provision@example.com
call POST /auth/v1/otp "{\"email\":\"$email\",\"create_user\":true}" >/dev/null
code=$(/usr/bin/python3 -c 'import json,sys; print([json.loads(l) for l in open(sys.argv[1])][-1]["code"])' \
    "$PRODUCT_OUTBOX")
token=$(call POST /auth/v1/verify "{\"email\":\"$email\",\"token\":\"$code\",\"type\":\"email\"}" | member access_token)
key=$(wg genkey | wg pubkey)
device=$(call POST /functions/v1/register_device "{\"wg_public_key\":\"$key\",\"platform\":\"desktop\"}" |
    member device_id)

peer=$(call POST /functions/v1/create_or_get_peer "{\"device_id\":\"$device\",\"location_code\":\"id-jkt\"}")
peer_id=$(member peer_id <<<"$peer")
tunnel_ip=$(member tunnel_ip <<<"$peer")
[ "$(member server_public_key <<<"$peer")" = "$LAB_SERVER_PUBLIC_KEY" ] || fail "the peer names another server key"
[ "$(member endpoint <<<"$peer")" = "$LAB_ENDPOINT" ] || fail "the peer names another endpoint"

provisioned() {
    call GET "/rest/v1/wg_peers?select=provision_status&id=eq.$peer_id" | grep -q '"provisioned"'
}
await "the peer to be reported provisioned" provisioned
server_peers | grep -qx "$key	$tunnel_ip" || fail "the server lists no peer $key $tunnel_ip: $(server_peers)"
echo "PASS the server lists the device's key with $tunnel_ip"

call POST /rest/v1/rpc/revoke_device "{\"p_device_id\":\"$device\"}" >/dev/null
gone() { ! server_peers | grep -q "^$key"; }
await "the revoked device's peer to leave the server" gone
echo "PASS revoking the device removed its peer from the server"

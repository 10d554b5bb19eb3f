#!/bin/bash
# The whole product as a demo, from a finished build: a three-namespace lab with a wireguard-go
# server, the dev backend whose one server is that server (peers provisioned with `wg set`), the
# service and the bridge installed with their manifest.sha256 and started under the supervisor, and
# the app in the lab's client namespace.
#   - With a display (DISPLAY reachable): the app opens on it; sign in with any e-mail address (the
#     code is printed here), connect, browse from the client namespace, disconnect. Closing the app
#     with "Quit" in its tray menu, or Ctrl-C here, ends the demo.
#   - Without one: the app runs under Xvfb and is walked through the whole road by itself
#     (tests/product/product_road.sh), then through a lost tunnel (--lost-tunnel); the screenshots
#     go to a folder printed at the end.
# Everything is torn down on exit, also on failure or Ctrl-C.
#   tools/demos/product_demo.sh [BUILD_DIR]        (root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
product="$root/tests/product"
build=$(cd "${1:-${LARKSPIRE_BUILD_DIR:-$root/build}}" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: the product demo needs root (network namespaces, TUN, routes, nftables)" >&2
    exit 1
fi

if [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
    shots=$(mktemp -d "${TMPDIR:-/tmp}/larkspire-demo-XXXXXX")
    echo "demo: no display here: the app runs under Xvfb and walks the road by itself"
    rc=0
    "$product/product_road.sh" "$build" "$shots" || rc=$?
    # Then the lost tunnel, in a lab of its own, its pictures beside the others.
    [ $rc -ne 0 ] || "$product/product_road.sh" --lost-tunnel "$build" "$shots" || rc=$?
    echo "demo: screenshots in $shots"
    exit $rc
fi

# On the user's display: the same installation, the app driven by the user.
if [ -z "${LAB_PREFIX:-}" ] || [ ! -e "/run/netns/${LAB_NS_CLI:-}" ]; then
    exec "$root/tests/lab/lab.sh" run "$0" "$build"
fi
LAB_NO_MAIN=1 source "$root/tests/lab/lab.sh"
source "$product/product_lib.sh"
app_pid=''
finish() {
    [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
    product_stop
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

product_up "$build"
echo "demo: lab $LAB_PREFIX up; the service runs from $PRODUCT_INSTALL"
echo "demo: the server list names the lab's wireguard-go server at $LAB_ENDPOINT"

(
    product_app_env
    cd "$PRODUCT_INSTALL"
    product_client ./larkspire_desktop >"$PRODUCT_WORK/app.log" 2>&1
) &
app_pid=$!
echo "demo: the app is open on $DISPLAY; sign-in codes appear below"
echo "demo: try, while connected: ip netns exec $LAB_NS_CLI curl --cacert $LAB_CA_CERT $LAB_SITE_URL"
# Both in the background, so that Ctrl-C (turned into TERM by the lab) is handled at once.
tail -n +1 -f "$PRODUCT_WORK/backend.log" --pid "$app_pid" | grep --line-buffered 'sign-in code' &
wait "$app_pid" || true
app_pid=''
echo "demo: the app ended; sessions the backend recorded:"
/usr/bin/python3 - "$PRODUCT_BACKEND_DB" <<'EOF'
import sqlite3, sys
con = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
for r in con.execute("SELECT server_name, started_at, duration_secs, bytes_in, bytes_out, status, "
                     "disconnect_reason FROM vpn_sessions ORDER BY started_ms"):
    print("  ", " | ".join("" if v is None else str(v) for v in r))
EOF

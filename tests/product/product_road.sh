#!/bin/bash
# The whole product end to end in a lab of its own, with no display needed: the installed service
# under the supervisor, the dev backend provisioning peers on the lab's wireguard-go server, and the
# app under Xvfb driven through its own window (ui_road.py): sign in, accept, connect, traffic
# through the tunnel with growing counters on the home screen, disconnect, the session recorded
# with its bytes and the reason "user", the session history showing it; then the same app by
# keyboard alone, read through the accessibility bus: connect and disconnect, every tab and page; then
# what a person meets beside it: the other city picked while connected, the tray's menu open while
# connected, and a sign-out with the tunnel up, ended from the sign-in screen.
#
#   tests/product/product_road.sh [--lost-tunnel] BUILD_DIR [SHOTS_DIR]   (root; 77 when it cannot run)
# Screenshots go to SHOTS_DIR (default: a folder inside the lab, removed with it).
# --lost-tunnel walks the lost tunnel instead: connected, the server stopped past the handshake's
# freshness limit (the service built for the lab, with the limit shortened to LOST_FRESH_SEC,
# default 20 s, so that the road takes a minute and not several), the window leaves "Error" by
# itself once the server wakes; stopped again, Disconnect pressed by keyboard leaves it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

skip() {
    echo "product road: $*; skipped" >&2
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, TUN, routes, nftables)"
for tool in Xvfb xdotool import dbus-run-session wireguard-go; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (tools/install-deps)"
done
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "the accessibility bus (at-spi2-core) is missing"
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
    skip "python3 AT-SPI bindings (gir1.2-atspi-2.0) are missing"

lost=''
if [ "${1:-}" = --lost-tunnel ]; then
    lost=--lost-tunnel
    shift
fi
build=$(cd "${1:?usage: $0 [--lost-tunnel] BUILD_DIR [SHOTS_DIR]}" && pwd)
shots=${2:-}
[ -z "$shots" ] || shots=$(mkdir -p "$shots" && cd "$shots" && pwd)

# Bring a lab up first when not inside one.
if [ -z "${LAB_PREFIX:-}" ] || [ ! -e "/run/netns/${LAB_NS_CLI:-}" ]; then
    exec "$root/tests/lab/lab.sh" run "$0" $lost "$build" "$shots"
fi

LAB_NO_MAIN=1 source "$root/tests/lab/lab.sh"
source "$here/product_lib.sh"
trap 'product_stop' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

road_args=()
if [ -n "$lost" ]; then
    fresh=${LOST_FRESH_SEC:-20}
    [ -x "$build/tests/e2e/e2e_timed_service" ] || skip "the lab's service build (e2e_timed_service) is missing"
    export PRODUCT_SERVICE_PROGRAM=$build/tests/e2e/e2e_timed_service LK_TEST_HANDSHAKE_FRESH_SEC=$fresh
    road_args=(--lost-tunnel --server-pid-file "$LAB_DIR/wgsrv.pid" --fresh-seconds "$fresh")
fi
product_up "$build"
[ -n "$shots" ] || shots=$PRODUCT_WORK/shots
product_app_env

# In the background, so that a signal to this script is handled at once (lab_down ends the rest).
rc=0
product_client "$root/tests/app/run-with-display.sh" dbus-run-session -- \
    /usr/bin/python3 "$here/ui_road.py" --app "$PRODUCT_INSTALL/larkspire_desktop" \
    --outbox "$PRODUCT_OUTBOX" --db "$PRODUCT_BACKEND_DB" --inside-host "$LAB_INSIDE_HOST" \
    --site-host "$LAB_SITE_HOST" --site-url "$LAB_SITE_URL" --ca "$LAB_CA_CERT" --shots "$shots" \
    --report "$PRODUCT_WORK/report.json" "${road_args[@]}" 2>"$PRODUCT_WORK/road.err" &
wait $! || rc=$?
grep -v -e '^dbus-daemon\[' -e 'SpiRegistry daemon' "$PRODUCT_WORK/road.err" >&2 || true
if [ $rc -ne 0 ]; then
    echo "product road: the app's log:" >&2
    tail -n 40 "$PRODUCT_WORK/app.log" >&2 || true
    echo "product road: the service's log:" >&2
    tail -n 40 "$PRODUCT_WORK/service.log" >&2 || true
    exit $rc
fi

# The backend's record of the lost road: the lost tunnel's session closed "tunnel_unhealthy", and the
# tunnel that came back a session of its own, closed the same way at the second loss.
if [ -n "$lost" ]; then
    /usr/bin/python3 - "$PRODUCT_WORK/report.json" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
reasons = [r["disconnect_reason"] for r in report["sessions"]]
if reasons != ["tunnel_unhealthy", "tunnel_unhealthy"]:
    sys.exit(f"product road: sessions closed with {reasons}, not two with 'tunnel_unhealthy'")
print(f"product road: lost {report['lost_after_seconds']} s after the server stopped, connected again "
      f"{report['recovered_after_seconds']} s after it woke (no key pressed); lost again "
      f"{report['lost_again_after_seconds']} s after it stopped, left by Disconnect on the keyboard; "
      f"sessions closed: {', '.join(reasons)}")
EOF
    echo "product road: screenshots in $shots"
    exit 0
fi

# The backend's record of the road: one closed session with traffic both ways, closed by the user.
/usr/bin/python3 - "$PRODUCT_WORK/report.json" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
rows = report["sessions"]
problems = []
if len(rows) != 1:
    problems.append(f"{len(rows)} sessions recorded, not 1")
for r in rows:
    if not (r["bytes_in"] > 0 and r["bytes_out"] > 0):
        problems.append(f"session bytes in/out {r['bytes_in']}/{r['bytes_out']}")
    if r["disconnect_reason"] != "user":
        problems.append(f"disconnect reason {r['disconnect_reason']!r}")
    if r["status"] != "ended":
        problems.append(f"session status {r['status']!r}")
if problems:
    sys.exit("product road: " + "; ".join(problems))
r = rows[0]
print(f"product road: session recorded: {r['bytes_in']} bytes in, {r['bytes_out']} bytes out, "
      f"{r['duration_secs']} s, reason {r['disconnect_reason']}")
print(f"product road: connect pressed -> connected screen: {report['connect_seconds']} s; "
      f"app RSS when connected: {report['rss_kib_connected']} KiB")
EOF
echo "product road: screenshots in $shots"

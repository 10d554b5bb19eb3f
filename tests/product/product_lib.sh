# product_lib.sh — the pieces of the whole product in a lab (source it after tests/lab/lab.sh is up):
# the installation folder, the dev backend serving the lab's WireGuard server, the service under the
# supervisor and the app's private home. Every process starts inside the lab's client namespace, so
# the app reaches the backend on its own loopback and lab_down ends whatever is left.
#
#   product_programs BUILD           the built programs (PRODUCT_* paths); fails naming a missing one
#   product_install DIR              app, bridge, service, adapter library and manifest.sha256 in DIR
#                                    (PRODUCT_SERVICE_PROGRAM, when set, is installed as the service)
#   product_seed FILE                the dev backend's server list: the lab's wireguard-go server
#   product_backend_start DIR SEED   the dev backend with its data in DIR, peers through `wg set`
#   product_service_start            the installed service under the supervisor (READY awaited)
#   product_app_env                  exports HOME and the XDG folders of the app's own profile
#   product_client CMD...            CMD in the client namespace, seeing the service's socket folder
#   product_up BUILD                 all of the above but the app, its work in $LAB_DIR/product
#   product_stop                     the service (orderly stop) and the dev backend
#
# Needs the LAB_* variables of a running lab; PRODUCT_WORK is the folder of its work (product_up
# makes it).

product__here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
product__root=$(cd "$product__here/../.." && pwd)

product_programs() {
    local build=$1 f
    PRODUCT_BUILD=$build
    PRODUCT_APP=$build/apps/desktop/lib/larkspire_desktop
    PRODUCT_APP_ASSETS=$build/apps/desktop/lib/assets
    PRODUCT_BRIDGE=$build/apps/desktop/native/src/bridge/larkspire_desktop_core
    PRODUCT_SERVICE=$build/apps/desktop/native/src/service/larkspire_vpn_service
    PRODUCT_TUN_LIB=$build/native/platform/tun/liblktun.so
    PRODUCT_SUPERVISOR=$build/tools/supervisor/larkspire_supervisor
    PRODUCT_BACKEND=$build/tools/devbackend/larkspire_devbackend
    for f in "$PRODUCT_APP" "$PRODUCT_APP_ASSETS" "$PRODUCT_BRIDGE" "$PRODUCT_SERVICE" "$PRODUCT_TUN_LIB" \
        "$PRODUCT_SUPERVISOR" "$PRODUCT_BACKEND"; do
        [ -e "$f" ] || {
            echo "product: $f was not built" >&2
            return 1
        }
    done
}

# The installed product: one folder, as an installer would leave it. The service accepts only the
# bridge whose hash stands in manifest.sha256 beside it.
product_install() {
    local service=()
    [ -z "${PRODUCT_SERVICE_PROGRAM:-}" ] || service=(--service "$PRODUCT_SERVICE_PROGRAM")
    "$product__root/tools/stage-install" "${service[@]}" "$PRODUCT_BUILD" "$1"
}

# One server: the lab's wireguard-go server, pinged at its public address (a refused TCP connect
# counts as an answer) and provisioned with `wg set` inside the server namespace.
product_seed() {
    /usr/bin/python3 - "$1" <<'EOF'
import json, os, sys
env = os.environ
server = {
    "location_code": "id-jkt",
    "name": "Indonesia - Jakarta",
    "region_code": "ID",
    "ping_target": env["LAB_ENDPOINT_IP"],
    "current_load": 12,
    "capacity": 100,
    "tags": ["streaming"],
    "endpoint": env["LAB_ENDPOINT"],
    "server_public_key": env["LAB_SERVER_PUBLIC_KEY"],
    "dns": [env["LAB_DNS"]],
    "tunnel_subnet": env["LAB_SERVER_TUN_ADDR"] + "/24",
    "mtu": 1420,
    "persistent_keepalive": 25,
    "wg": {"interface": env["LAB_WG_SERVER_IF"], "netns": env["LAB_NS_SRV"]},
}
# A second city of the same country on the same lab server, busier, so that the smart choice is
# Jakarta and Surabaya is there to be picked while connected.
other = dict(server, location_code="id-sub", name="Indonesia - Surabaya", current_load=40, tags=[])
with open(sys.argv[1], "w") as f:
    json.dump({"maintenance_mode": False, "servers": [server, other]}, f, indent=2)
EOF
}

product_backend_start() {
    local dir=$1 seed=$2 line=''
    mkdir -p "$dir"
    mkfifo "$PRODUCT_WORK/backend.out"
    # The app's build names 127.0.0.1:54321; this loopback is the client namespace's own.
    ip netns exec "$LAB_NS_CLI" "$PRODUCT_BACKEND" --host 127.0.0.1 --port 54321 --data-dir "$dir" --fresh \
        --seed "$seed" >"$PRODUCT_WORK/backend.out" 2>"$PRODUCT_WORK/backend.err" </dev/null &
    PRODUCT_BACKEND_PID=$!
    exec {product__backend_fd}<"$PRODUCT_WORK/backend.out"
    read -r -t 20 line <&"$product__backend_fd" || true
    case $line in
    listening*) ;;
    *)
        echo "product: the dev backend did not start: $line" >&2
        cat "$PRODUCT_WORK/backend.err" >&2
        return 1
        ;;
    esac
    # The rest of its output (sign-in codes) goes to a log; a reader keeps the pipe open.
    cat <&"$product__backend_fd" >"$PRODUCT_WORK/backend.log" &
    PRODUCT_BACKEND_DB=$dir/devbackend.sqlite
    PRODUCT_OUTBOX=$dir/outbox.jsonl
}

product_service_start() {
    local report=''
    mkdir -p "$PRODUCT_WORK/programdata" "$PRODUCT_WORK/run-larkspire"
    coproc PRODUCT_SUPERVISED { ProgramData=$PRODUCT_WORK/programdata exec "$product__root/tests/e2e/service_in_lab.sh" \
        "$PRODUCT_WORK/run-larkspire" "$PRODUCT_SUPERVISOR" "$PRODUCT_INSTALL/larkspire_vpn_service" \
        2>"$PRODUCT_WORK/service.log"; }
    PRODUCT_SERVICE_PID=$PRODUCT_SUPERVISED_PID
    PRODUCT_SERVICE_IN=${PRODUCT_SUPERVISED[1]} PRODUCT_SERVICE_OUT=${PRODUCT_SUPERVISED[0]}
    read -r -t 30 report <&"$PRODUCT_SERVICE_OUT" || true
    if [ "$report" != READY ]; then
        echo "product: the service did not start ($report):" >&2
        cat "$PRODUCT_WORK/service.log" >&2
        return 1
    fi
}

# Runs a program of the client side (the app, which starts the bridge) in the lab's client
# namespace, where the service's socket folder is seen.
product_client() {
    "$product__root/tests/e2e/client_in_lab.sh" "$PRODUCT_WORK/run-larkspire" "$@"
}

# The app's profile (preferences, sign-in tokens) lives in the lab, never in the caller's home.
product_app_env() {
    export HOME=$PRODUCT_WORK/home
    export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
    export XDG_RUNTIME_DIR=$PRODUCT_WORK/runtime
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
}

product_stop() {
    local report
    if [ -n "${PRODUCT_SERVICE_PID:-}" ]; then
        echo stop >&"$PRODUCT_SERVICE_IN" 2>/dev/null || true
        while read -r -t 30 report 2>/dev/null <&"$PRODUCT_SERVICE_OUT"; do :; done
        wait "$PRODUCT_SERVICE_PID" 2>/dev/null || true
        PRODUCT_SERVICE_PID=
    fi
    if [ -n "${PRODUCT_BACKEND_PID:-}" ]; then
        kill "$PRODUCT_BACKEND_PID" 2>/dev/null || true
        wait "$PRODUCT_BACKEND_PID" 2>/dev/null || true
        PRODUCT_BACKEND_PID=
    fi
}

product_up() {
    export LAB_NS_CLI LAB_CA_BUNDLE
    PRODUCT_WORK=$LAB_DIR/product
    mkdir -p "$PRODUCT_WORK"
    product_programs "$1"
    PRODUCT_INSTALL=$PRODUCT_WORK/install
    product_install "$PRODUCT_INSTALL"
    product_seed "$PRODUCT_WORK/seed.json"
    product_backend_start "$PRODUCT_WORK/backend" "$PRODUCT_WORK/seed.json"
    product_service_start
}

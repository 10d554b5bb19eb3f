#!/bin/bash
# lab.sh — the project's network lab: three namespaces joined by veth pairs, a userspace WireGuard
# server, tunnel DNS, an "inside" host with HTTPS under a test CA, and an iperf3 server.
#
#   [cli] cli0 10.200.1.2 ── isp0 10.200.1.1 [isp] isp1 10.200.2.1 ── srv0 10.200.2.2 [srv]
#   srv:  wireguard-go $LAB_WG_SERVER_IF 10.66.0.1/24, UDP 51820, peer = the lab's client key, 10.66.0.2/32
#         dnsmasq on 10.66.0.1 (tunnel DNS): $LAB_SITE_HOST and inside.lab.test -> 10.77.0.1
#         inside host 10.77.0.1 (on lo): HTTPS on 443 (certificate for $LAB_SITE_HOST from the lab CA),
#         iperf3 server on 5201 (all server addresses); NAT of 10.66.0.0/24 out of srv0
#   isp:  router; "ISP" dnsmasq on 10.200.1.1 answering $LAB_SITE_HOST with 10.99.0.99 (a DNS leak shows)
#   cli:  default route via 10.200.1.1; resolv.conf (seen through `ip netns exec`) names the ISP DNS.
#         Nothing tunnel-related is set up here unless asked for (`client-wggo`): that is the code under test.
#
# Usage (root; exits 77 when not root):
#   tests/lab/lab.sh run CMD [ARG...]   bring a lab up, run CMD with the LAB_* variables exported, tear the
#                                       lab down on every exit (also on failure or signal); exit status of CMD
#   eval "$(tests/lab/lab.sh up)"       bring a lab up and export its LAB_* variables into this shell
#   tests/lab/lab.sh down               tear down the lab named by $LAB_PREFIX (safe to repeat)
#   tests/lab/lab.sh client-wggo        (inside a lab) a wireguard-go client in cli as a reference peer:
#                                       $LAB_WG_CLIENT_IF 10.66.0.2/32, endpoint route, 0/1 + 128/1 into it
#   tests/lab/lab.sh routes IFNAME      (inside a lab) the full-tunnel routes in cli through IFNAME
#   tests/lab/lab.sh peer PUBKEY [IP]   (inside a lab) add/replace a server peer, allowed IP (default 10.66.0.2)
#   tests/lab/lab.sh server-restart     (inside a lab) restart the wireguard-go server: same key, port, peers
#                                       and allowed IPs, no sessions and no peer endpoints
#   tests/lab/lab.sh cli|isp|srv CMD..  run CMD in that namespace; `cli-ca CMD..` with the lab CA trusted
#   source tests/lab/lab.sh             the same as functions: lab_up, lab_down, lab_client_wggo, ...
#
# Settings (environment; all optional):
#   LAB_PREFIX       unique name prefix, at most 10 characters of [a-z0-9] (default lk<pid><random>); every
#                    namespace (<prefix>cli/isp/srv), wireguard interface (<prefix>s / <prefix>c) and nft
#                    table carries it, so labs of concurrent tests never meet
#   LAB_DIR          work folder (default ${TMPDIR:-/tmp}/<prefix>.lab); keys, certificates, logs, lab.env
#   LAB_SITE_HOST    the product web host that tunnel DNS and the certificate name (default larkspire.app)
#   LAB_HTTPS_STATUS status code the HTTPS server answers with (default 200)
#
# Variables a lab exports (also written to $LAB_DIR/lab.env):
#   LAB_PREFIX LAB_DIR LAB_NS_CLI LAB_NS_ISP LAB_NS_SRV LAB_WG_SERVER_IF LAB_WG_CLIENT_IF
#   LAB_ENDPOINT (10.200.2.2:51820) LAB_ENDPOINT_IP LAB_ENDPOINT_PORT LAB_GATEWAY (10.200.1.1) LAB_PHYS_IF (cli0)
#   LAB_CLIENT_ADDR (10.66.0.2) LAB_SERVER_TUN_ADDR (10.66.0.1) LAB_DNS (10.66.0.1) LAB_ISP_DNS (10.200.1.1)
#   LAB_INSIDE_HOST (10.77.0.1) LAB_LEAK_ADDR (10.99.0.99) LAB_SITE_HOST LAB_SITE_URL
#   LAB_CLIENT_PRIVATE_KEY LAB_CLIENT_PUBLIC_KEY LAB_SERVER_PRIVATE_KEY LAB_SERVER_PUBLIC_KEY (base64)
#   LAB_CA_CERT (the test CA, PEM) LAB_CA_BUNDLE (system bundle + test CA; bind it over
#   /etc/ssl/certs/ca-certificates.crt in a private mount namespace, as `cli-ca` does)
#
# The lab touches nothing of the machine's own network: everything lives in its namespaces, except
# /etc/netns/<prefix>cli/ (the client namespace's resolv.conf) and wireguard-go's sockets
# /var/run/wireguard/<prefix>{s,c}.sock, both removed by `down`.

lab__here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lab__defaults() {
    if [ -z "${LAB_PREFIX:-}" ]; then
        LAB_PREFIX=lk$(printf '%x%02x' "$$" $((RANDOM % 256)))
    fi
    if ! [[ $LAB_PREFIX =~ ^[a-z0-9]{1,10}$ ]]; then
        echo "lab: LAB_PREFIX must be 1-10 characters of [a-z0-9]: '$LAB_PREFIX'" >&2
        return 2
    fi
    LAB_DIR=${LAB_DIR:-${TMPDIR:-/tmp}/$LAB_PREFIX.lab}
    LAB_NS_CLI=${LAB_PREFIX}cli LAB_NS_ISP=${LAB_PREFIX}isp LAB_NS_SRV=${LAB_PREFIX}srv
    # wireguard-go's UAPI socket path is shared by all namespaces: names must be unique machine-wide.
    LAB_WG_SERVER_IF=${LAB_PREFIX}s LAB_WG_CLIENT_IF=${LAB_PREFIX}c
    LAB_ENDPOINT_IP=10.200.2.2 LAB_ENDPOINT_PORT=51820
    LAB_ENDPOINT=$LAB_ENDPOINT_IP:$LAB_ENDPOINT_PORT
    LAB_GATEWAY=10.200.1.1 LAB_PHYS_IF=cli0
    LAB_CLIENT_ADDR=10.66.0.2 LAB_SERVER_TUN_ADDR=10.66.0.1 LAB_DNS=10.66.0.1 LAB_ISP_DNS=10.200.1.1
    LAB_INSIDE_HOST=10.77.0.1 LAB_LEAK_ADDR=10.99.0.99
    LAB_SITE_HOST=${LAB_SITE_HOST:-larkspire.app}
    LAB_SITE_URL=https://$LAB_SITE_HOST/
    LAB_HTTPS_STATUS=${LAB_HTTPS_STATUS:-200}
    LAB_CA_CERT=$LAB_DIR/ca.pem LAB_CA_BUNDLE=$LAB_DIR/ca-bundle.pem
}

lab__vars="LAB_PREFIX LAB_DIR LAB_NS_CLI LAB_NS_ISP LAB_NS_SRV LAB_WG_SERVER_IF LAB_WG_CLIENT_IF LAB_ENDPOINT
LAB_ENDPOINT_IP LAB_ENDPOINT_PORT LAB_GATEWAY LAB_PHYS_IF LAB_CLIENT_ADDR LAB_SERVER_TUN_ADDR LAB_DNS LAB_ISP_DNS
LAB_INSIDE_HOST LAB_LEAK_ADDR LAB_SITE_HOST LAB_SITE_URL LAB_HTTPS_STATUS LAB_CA_CERT LAB_CA_BUNDLE
LAB_CLIENT_PRIVATE_KEY LAB_CLIENT_PUBLIC_KEY LAB_SERVER_PRIVATE_KEY LAB_SERVER_PUBLIC_KEY"

lab_cli() { ip netns exec "$LAB_NS_CLI" "$@"; }
lab_isp() { ip netns exec "$LAB_NS_ISP" "$@"; }
lab_srv() { ip netns exec "$LAB_NS_SRV" "$@"; }

# Runs CMD in the client namespace with the lab CA trusted, in a mount namespace of its own so that
# the bind mount over the system bundle is seen by nothing else.
lab_cli_ca() {
    ip netns exec "$LAB_NS_CLI" unshare -m --propagation private \
        sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$LAB_CA_BUNDLE" "$@"
}

# Waits until CMD succeeds, checking every 50 ms, for at most SECONDS.
lab__wait_for() {
    local what=$1 seconds=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        if [ $SECONDS -ge $deadline ]; then
            echo "lab: timed out waiting for $what" >&2
            return 1
        fi
        sleep 0.05
    done
}

# Starts a background process in a namespace and records its pid (`ip netns exec` execs, so $! is it).
lab__start_bg() {
    local name=$1 ns=$2
    shift 2
    ip netns exec "$ns" "$@" >"$LAB_DIR/$name.log" 2>&1 </dev/null &
    echo $! >"$LAB_DIR/$name.pid"
}

lab__alive() { kill -0 "$(cat "$LAB_DIR/$1.pid")" 2>/dev/null; }

lab__write_env() {
    local v
    : >"$LAB_DIR/lab.env"
    for v in $lab__vars; do printf 'export %s=%q\n' "$v" "${!v:-}" >>"$LAB_DIR/lab.env"; done
}

lab__load_keys() {
    LAB_CLIENT_PRIVATE_KEY=$(cat "$LAB_DIR/client.key") LAB_CLIENT_PUBLIC_KEY=$(cat "$LAB_DIR/client.pub")
    LAB_SERVER_PRIVATE_KEY=$(cat "$LAB_DIR/server.key") LAB_SERVER_PUBLIC_KEY=$(cat "$LAB_DIR/server.pub")
}

lab__make_ca() {
    local d=$LAB_DIR
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Larkspire lab CA" \
        -keyout "$d/ca.key" -out "$d/ca.pem" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>>"$d/openssl.log"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$LAB_SITE_HOST" \
        -keyout "$d/site.key" -out "$d/site.csr" 2>>"$d/openssl.log"
    printf 'subjectAltName=DNS:%s,DNS:inside.lab.test,IP:%s\nextendedKeyUsage=serverAuth\n' \
        "$LAB_SITE_HOST" "$LAB_INSIDE_HOST" >"$d/site.ext"
    openssl x509 -req -in "$d/site.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
        -extfile "$d/site.ext" -out "$d/site.pem" 2>>"$d/openssl.log"
    cat /etc/ssl/certs/ca-certificates.crt "$d/ca.pem" >"$d/ca-bundle.pem"
}

lab__wg_sock() { [ -S "/var/run/wireguard/$1.sock" ]; }

# True once every up interface but lo has a link-local address and none is still tentative.
lab__ipv6_settled() {
    local ns=$1 dev
    [ -z "$(ip -n "$ns" -6 addr show tentative)" ] || return 1
    for dev in $(ip -n "$ns" -o link show up | awk -F': ' '{print $2}' | cut -d@ -f1); do
        [ "$dev" = lo ] && continue
        [ "$(ip netns exec "$ns" cat "/proc/sys/net/ipv6/conf/$dev/disable_ipv6" 2>/dev/null || echo 1)" = 0 ] || continue
        ip -n "$ns" -6 route show table local dev "$dev" | grep -q '^local fe80::' || return 1
    done
}

# The VPN server without peers: wireguard-go with the server's key and port, its tunnel address.
lab__start_server() {
    LOG_LEVEL=${LAB_WG_LOG_LEVEL:-error} lab__start_bg wgsrv "$LAB_NS_SRV" wireguard-go -f "$LAB_WG_SERVER_IF"
    lab__wait_for "wireguard-go server socket" 10 lab__wg_sock "$LAB_WG_SERVER_IF" &&
        lab_srv wg set "$LAB_WG_SERVER_IF" listen-port "$LAB_ENDPOINT_PORT" private-key "$LAB_DIR/server.key" &&
        ip -n "$LAB_NS_SRV" addr add "$LAB_SERVER_TUN_ADDR/24" dev "$LAB_WG_SERVER_IF" &&
        ip -n "$LAB_NS_SRV" link set "$LAB_WG_SERVER_IF" mtu 1420 up
}

lab__server_gone() {
    ! lab__wg_sock "$LAB_WG_SERVER_IF" && ! ip -n "$LAB_NS_SRV" link show "$LAB_WG_SERVER_IF" >/dev/null 2>&1
}

# An ordinary restart of the VPN server: wireguard-go ends and comes back with its key, its port
# and every peer with its allowed IPs, but with no session and no endpoint: it learns a peer's
# address from that peer's next handshake.
lab_server_restart() {
    local peers pub ips
    peers=$(lab_srv wg show "$LAB_WG_SERVER_IF" allowed-ips) || return
    kill "$(cat "$LAB_DIR/wgsrv.pid")" 2>/dev/null
    lab__wait_for "the wireguard-go server to end" 10 lab__server_gone || return
    lab__start_server || return
    while read -r pub ips; do
        [ -n "$pub" ] || continue
        if [ "$ips" = "(none)" ]; then
            lab_srv wg set "$LAB_WG_SERVER_IF" peer "$pub" || return
        else
            lab_srv wg set "$LAB_WG_SERVER_IF" peer "$pub" allowed-ips "${ips// /,}" || return
        fi
    done <<<"$peers"
}

lab__up_inner() {
    local ns
    for ns in "$LAB_NS_CLI" "$LAB_NS_ISP" "$LAB_NS_SRV"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
    done
    ip link add cli0 netns "$LAB_NS_CLI" type veth peer name isp0 netns "$LAB_NS_ISP"
    ip link add isp1 netns "$LAB_NS_ISP" type veth peer name srv0 netns "$LAB_NS_SRV"
    ip -n "$LAB_NS_CLI" addr add 10.200.1.2/24 dev cli0
    ip -n "$LAB_NS_ISP" addr add 10.200.1.1/24 dev isp0
    ip -n "$LAB_NS_ISP" addr add 10.200.2.1/24 dev isp1
    ip -n "$LAB_NS_SRV" addr add 10.200.2.2/24 dev srv0
    ip -n "$LAB_NS_CLI" link set cli0 up
    ip -n "$LAB_NS_ISP" link set isp0 up
    ip -n "$LAB_NS_ISP" link set isp1 up
    ip -n "$LAB_NS_SRV" link set srv0 up
    ip -n "$LAB_NS_CLI" route add default via "$LAB_GATEWAY"
    ip -n "$LAB_NS_SRV" route add default via 10.200.2.1
    # Link-local addresses finish duplicate detection in the background and then add a local
    # route; tests that record the client's routes must see them settled.
    for ns in "$LAB_NS_CLI" "$LAB_NS_ISP" "$LAB_NS_SRV"; do
        lab__wait_for "IPv6 link-local addresses in $ns" 10 lab__ipv6_settled "$ns"
    done
    lab_isp sysctl -qw net.ipv4.ip_forward=1
    lab_srv sysctl -qw net.ipv4.ip_forward=1
    ip -n "$LAB_NS_SRV" addr add "$LAB_INSIDE_HOST/32" dev lo

    (
        umask 077
        wg genkey >"$LAB_DIR/client.key"
        wg genkey >"$LAB_DIR/server.key"
    )
    wg pubkey <"$LAB_DIR/client.key" >"$LAB_DIR/client.pub"
    wg pubkey <"$LAB_DIR/server.key" >"$LAB_DIR/server.pub"
    lab__load_keys
    lab__make_ca

    lab__start_server
    lab_peer "$LAB_CLIENT_PUBLIC_KEY"
    lab_srv nft -f - <<EOF
table ip ${LAB_PREFIX}nat {
    chain post {
        type nat hook postrouting priority srcnat; policy accept;
        ip saddr 10.66.0.0/24 oifname "srv0" masquerade
    }
}
EOF

    lab__start_bg dns "$LAB_NS_SRV" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
        --listen-address="$LAB_DNS" --address="/$LAB_SITE_HOST/$LAB_INSIDE_HOST" \
        --address="/inside.lab.test/$LAB_INSIDE_HOST" --log-queries --log-facility=- --user=root \
        --pid-file="$LAB_DIR/dns.pidfile"
    lab__start_bg ispdns "$LAB_NS_ISP" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
        --listen-address="$LAB_ISP_DNS" --address="/$LAB_SITE_HOST/$LAB_LEAK_ADDR" \
        --address="/inside.lab.test/$LAB_LEAK_ADDR" --log-queries --log-facility=- --user=root \
        --pid-file="$LAB_DIR/ispdns.pidfile"
    lab__start_bg https "$LAB_NS_SRV" /usr/bin/python3 "$lab__here/https_server.py" "$LAB_INSIDE_HOST" 443 \
        "$LAB_DIR/site.pem" "$LAB_DIR/site.key" "$LAB_HTTPS_STATUS"
    lab__start_bg iperf "$LAB_NS_SRV" iperf3 -s
    lab__wait_for "tunnel DNS" 10 lab_srv dig +short +time=1 +tries=1 "@$LAB_DNS" "$LAB_SITE_HOST"
    lab__wait_for "ISP DNS" 10 lab_isp dig +short +time=1 +tries=1 "@$LAB_ISP_DNS" "$LAB_SITE_HOST"
    lab__wait_for "HTTPS server" 10 grep -q listening "$LAB_DIR/https.log"
    lab__wait_for "iperf3 server" 10 sh -c "ip netns exec '$LAB_NS_SRV' ss -Htln 'sport = :5201' | grep -q ."
    local p
    for p in wgsrv dns ispdns https iperf; do
        lab__alive $p || {
            echo "lab: $p died:" >&2
            cat "$LAB_DIR/$p.log" >&2
            return 1
        }
    done

    mkdir -p "/etc/netns/$LAB_NS_CLI"
    printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$LAB_ISP_DNS" >"/etc/netns/$LAB_NS_CLI/resolv.conf"
    lab__write_env
}

lab_up() {
    lab__defaults || return
    # The work folder is the lab's claim on its name: made atomically, so a second lab of the same
    # name stops here and never tears the first one down.
    mkdir -p "$(dirname "$LAB_DIR")"
    if [ -e "/run/netns/$LAB_NS_CLI" ] || [ -e "/run/netns/$LAB_NS_ISP" ] || [ -e "/run/netns/$LAB_NS_SRV" ] ||
        lab__wg_sock "$LAB_WG_SERVER_IF" || ! mkdir -m 700 "$LAB_DIR" 2>/dev/null; then
        echo "lab: a lab named $LAB_PREFIX already exists (or $LAB_DIR does)" >&2
        return 1
    fi
    lab__owned=1
    local v
    for v in LAB_PREFIX LAB_DIR LAB_SITE_HOST LAB_HTTPS_STATUS; do export "${v?}"; done
    # A process of its own, so that `set -e` holds whatever the caller's context.
    if ! LAB_NO_MAIN=1 bash -euo pipefail -c 'source "$0"; lab__defaults; lab__up_inner' "$lab__here/lab.sh"; then
        echo "lab: bringing the lab up failed; logs in $LAB_DIR (kept), tearing it down" >&2
        LAB_KEEP_DIR=1 lab_down
        return 1
    fi
    lab__load_keys
}

lab_down() {
    lab__defaults || return
    local f pid ns pids
    if [ -d "$LAB_DIR" ]; then
        for f in "$LAB_DIR"/*.pid; do
            [ -f "$f" ] || continue
            pid=$(cat "$f")
            kill "$pid" 2>/dev/null || true
        done
    fi
    # Anything else still running inside our namespaces (started by a test in them) goes too.
    for ns in "$LAB_NS_CLI" "$LAB_NS_ISP" "$LAB_NS_SRV"; do
        [ -e "/run/netns/$ns" ] || continue
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] && kill $pids 2>/dev/null || true
    done
    for ns in "$LAB_NS_CLI" "$LAB_NS_ISP" "$LAB_NS_SRV"; do
        [ -e "/run/netns/$ns" ] || continue
        lab__wait_for "processes in $ns to end" 5 sh -c "[ -z \"\$(ip netns pids '$ns')\" ]" ||
            kill -9 $(ip netns pids "$ns") 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -f "/var/run/wireguard/$LAB_WG_SERVER_IF.sock" "/var/run/wireguard/$LAB_WG_CLIENT_IF.sock"
    rm -rf "/etc/netns/$LAB_NS_CLI"
    if [ -z "${LAB_KEEP_DIR:-}" ]; then rm -rf "$LAB_DIR"; fi
    return 0
}

# Full-tunnel routes in the client namespace through IFNAME, as the service would set them.
lab_routes() {
    local ifname=$1
    ip -n "$LAB_NS_CLI" route replace "$LAB_ENDPOINT_IP/32" via "$LAB_GATEWAY" dev "$LAB_PHYS_IF"
    ip -n "$LAB_NS_CLI" route replace 0.0.0.0/1 dev "$ifname"
    ip -n "$LAB_NS_CLI" route replace 128.0.0.0/1 dev "$ifname"
}

# Adds (or replaces) a server peer; ALLOWED defaults to the lab's client address.
lab_peer() {
    local pub=$1 allowed=${2:-$LAB_CLIENT_ADDR}
    lab_srv wg set "$LAB_WG_SERVER_IF" peer "$pub" allowed-ips "$allowed/32"
}

# A wireguard-go client in the client namespace with the lab's client key: the reference peer.
lab_client_wggo() {
    LOG_LEVEL=${LAB_WG_LOG_LEVEL:-error} lab__start_bg wgcli "$LAB_NS_CLI" wireguard-go -f "$LAB_WG_CLIENT_IF"
    lab__wait_for "wireguard-go client socket" 10 lab__wg_sock "$LAB_WG_CLIENT_IF" || return
    lab_cli wg set "$LAB_WG_CLIENT_IF" private-key "$LAB_DIR/client.key" peer "$LAB_SERVER_PUBLIC_KEY" \
        endpoint "$LAB_ENDPOINT" allowed-ips 0.0.0.0/0 persistent-keepalive 25 || return
    ip -n "$LAB_NS_CLI" addr add "$LAB_CLIENT_ADDR/32" dev "$LAB_WG_CLIENT_IF" || return
    ip -n "$LAB_NS_CLI" link set "$LAB_WG_CLIENT_IF" mtu 1420 up || return
    lab_routes "$LAB_WG_CLIENT_IF"
}

lab__stop_child() {
    if [ -n "${lab__child:-}" ]; then
        kill -TERM "$lab__child" 2>/dev/null
        wait "$lab__child" 2>/dev/null
    fi
}

lab__need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "lab: needs root (network namespaces); skipped" >&2
        exit 77
    fi
}

lab_main() {
    local cmd=${1:-}
    [ $# -gt 0 ] && shift
    case $cmd in
    up)
        lab__need_root
        lab_up || exit 1
        cat "$LAB_DIR/lab.env"
        echo "lab: up ($LAB_PREFIX); tear down with: LAB_PREFIX=$LAB_PREFIX $0 down" >&2
        ;;
    down)
        lab__need_root
        [ -n "${LAB_PREFIX:-}" ] || {
            echo "lab: set LAB_PREFIX to the lab to tear down" >&2
            exit 2
        }
        lab_down
        ;;
    run)
        lab__need_root
        [ $# -gt 0 ] || {
            echo "usage: $0 run CMD [ARG...]" >&2
            exit 2
        }
        lab__defaults || exit 2
        trap '[ -z "${lab__owned:-}" ] || lab_down' EXIT
        # CMD runs in the background so that a signal is handled at once, not when CMD ends.
        trap 'lab__stop_child; exit 130' INT
        trap 'lab__stop_child; exit 143' TERM
        trap 'lab__stop_child; exit 129' HUP
        # A closed output pipe must not leave the namespaces behind either.
        trap 'lab__stop_child; exit 141' PIPE
        lab_up || exit 1
        local v
        for v in $lab__vars; do export "${v?}"; done
        "$@" <&0 &
        lab__child=$!
        local rc=0
        wait "$lab__child" || rc=$?
        lab__child=
        exit $rc
        ;;
    client-wggo | routes | peer | server-restart | cli | cli-ca | isp | srv)
        lab__need_root
        [ -n "${LAB_PREFIX:-}" ] || {
            echo "lab: no lab here (LAB_PREFIX unset); use: $0 run $0 $cmd ..." >&2
            exit 2
        }
        lab__defaults || exit 2
        lab__load_keys
        case $cmd in
        client-wggo) lab_client_wggo ;;
        routes) lab_routes "$@" ;;
        peer) lab_peer "$@" ;;
        server-restart) lab_server_restart ;;
        cli) lab_cli "$@" ;;
        cli-ca) lab_cli_ca "$@" ;;
        isp) lab_isp "$@" ;;
        srv) lab_srv "$@" ;;
        esac
        ;;
    *)
        sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
        ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ -z "${LAB_NO_MAIN:-}" ]; then
    lab_main "$@"
fi

#!/bin/sh
# Runs CMD inside the installed root ROOT, in the lab's client namespace and a mount namespace of
# its own: /proc, /sys and /dev of that namespace, a /run of its own whose larkspire folder is
# STATE (the service's socket folder, shared by the service and its clients only), and the lab CA
# trusted. It execs its way to CMD, so that CMD's process is the one to enter (nsenter) for more
# programs in the same root. With SERVICE=1 the unit's file-system settings are applied as
# systemd would: /usr and /boot read-only (ProtectSystem=yes), /home and /root empty and
# inaccessible (ProtectHome=yes).
#
#   in_root.sh ROOT STATE CMD [ARG...]     (needs LAB_NS_CLI and LAB_CA_BUNDLE)
set -eu
[ $# -ge 3 ] || { echo "usage: $0 ROOT STATE CMD [ARG...]" >&2; exit 2; }
exec ip netns exec "$LAB_NS_CLI" unshare -m --propagation private sh -c '
    set -e
    root=$1 state=$2
    shift 2
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=0755 lk-run "$root/run"
    mkdir "$root/run/larkspire"
    mount --bind "$state" "$root/run/larkspire"
    mount --bind "$LAB_CA_BUNDLE" "$root/etc/ssl/certs/ca-certificates.crt"
    if [ "${SERVICE:-}" = 1 ]; then
        for d in usr boot; do
            [ -d "$root/$d" ] || continue
            mount --bind "$root/$d" "$root/$d"
            mount -o remount,bind,ro "$root/$d"
        done
        for d in home root; do
            if [ -d "$root/$d" ]; then mount -t tmpfs -o mode=0000 lk-hidden "$root/$d"; fi
        done
    fi
    exec chroot "$root" "$@"' sh "$@"

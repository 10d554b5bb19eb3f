#!/bin/sh
# Starts the installed service under the supervisor in the lab's client namespace, as a machine
# would run it: the lab CA trusted (the HTTPS probe's target has a lab certificate) and /run of its
# own, so that /run/larkspire (the folder of the service's socket) is the caller's STATE folder and
# not the machine's; client_in_lab.sh runs clients that see it. STATE outlives the service, as /run
# outlives a service restart. `ip netns exec` gives it a /sys of its own, without cgroups, so the
# service has no app permit; with LK_LAB_CGROUP2=1 cgroup2 (the one unified hierarchy, which every
# such service would share) is mounted at /sys/fs/cgroup there, where the permit looks.
#
#   service_in_lab.sh STATE SUPERVISOR SERVICE     (needs LAB_NS_CLI and LAB_CA_BUNDLE)
# The supervisor's report lines (READY, EXIT n, ...) come out on standard output; its standard
# input takes "stop".
#
# Two optional variables give the service a machine of another shape, in its mount namespace only:
#   LK_LAB_ETC=DIR   /etc is an overlay whose changes go to DIR/upper (DIR/upper/resolv.conf the
#                    resolver file), so that another program can rename a new resolver file into
#                    place, which the namespace's bind-mounted file does not allow
#   LK_LAB_DATA=bind|tmpfs:SIZE   ProgramData is a mount point of its own (a bind mount of itself,
#                    which a test can remount read-only, or an empty tmpfs of SIZE)
set -eu
[ $# -eq 3 ] || { echo "usage: $0 STATE SUPERVISOR SERVICE" >&2; exit 2; }
exec ip netns exec "$LAB_NS_CLI" unshare -m --propagation private sh -c '
    set -e
    if [ -n "${LK_LAB_ETC:-}" ]; then
        umount /etc/resolv.conf
        mkdir -p "$LK_LAB_ETC/upper" "$LK_LAB_ETC/work"
        mount -t overlay lk-etc -o "lowerdir=/etc,upperdir=$LK_LAB_ETC/upper,workdir=$LK_LAB_ETC/work" /etc
    fi
    case "${LK_LAB_DATA:-}" in
        bind) mount --bind "$ProgramData" "$ProgramData" ;;
        tmpfs:*) mount -t tmpfs -o "size=${LK_LAB_DATA#tmpfs:},mode=0755" lk-data "$ProgramData" ;;
    esac
    mount --bind "$LAB_CA_BUNDLE" /etc/ssl/certs/ca-certificates.crt
    if [ "${LK_LAB_CGROUP2:-}" = 1 ] && [ "$(stat -f -c %T /sys/fs/cgroup)" != cgroup2fs ]; then
        mount -t cgroup2 cgroup2 /sys/fs/cgroup
    fi
    mount -t tmpfs -o mode=0755 lk-run /run
    mkdir /run/larkspire
    mount --bind "$0" /run/larkspire
    exec "$1" -- "$2"' "$1" "$2" "$3"

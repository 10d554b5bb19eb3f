#!/bin/sh
# Code above the platform layer includes no header of the operating system: the service, the
# bridge and their modules reach the system through native/platform/. The only exceptions are the
# service's binding to the real layers (service/linux_*.cpp) and the files the README's Layout
# section names in its paragraph on where the rule stops. Prints each include that breaks the
# rule, with its file and header, and fails.
# Usage: check-os-headers.sh <apps/desktop/native/src> <README.md>
set -eu
src=$1
readme=$2

# Headers of POSIX, Linux and glibc, and libraries only Linux has; the C and C++ standard headers
# (<cstdio>, <cerrno>, <csignal>...) and portable libraries (curl, sodium, OpenSSL, JSON) pass.
folders='sys|arpa|netinet|net|netpacket|linux|asm|asm-generic|bits|gnu|scsi|rpc|systemd|libmnl|libnftnl|nftables'
names='unistd|fcntl|poll|signal|netdb|resolv|dirent|pwd|grp|dlfcn|spawn|pthread|sched|semaphore|termios|pty'
names="$names|ifaddrs|syslog|mqueue|aio|glob|fnmatch|wordexp|utmp|utmpx|shadow|mntent|paths|libgen|err|error"
names="$names|getopt|sysexits|ucontext|execinfo|link|elf|endian|byteswap|features|malloc|alloca|ulimit|utime"
names="$names|strings|langinfo|iconv|nl_types|regex|ftw|search|locale|crypt|lastlog|libintl|monetary"
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*<(($folders)/[^>]*|($names)\\.h)>"

# The exceptions: every path in backquotes in the README paragraph that begins "Where the layer
# rule stops", read up to the next empty line.
allowed=$(awk '/^Where the layer rule stops/ { on = 1 } on && /^$/ { exit } on { print }' "$readme" |
    grep -oE '`[A-Za-z0-9_./-]+\.(h|cpp)`' | tr -d '`' || true)
if [ -z "$allowed" ]; then
    echo "$readme: no paragraph \"Where the layer rule stops\" naming the files that talk to the system"
    exit 1
fi
for f in $allowed; do
    if [ ! -f "$src/$f" ]; then
        echo "$readme names $f, which is not in $src"
        exit 1
    fi
done

bad=0
for file in $(cd "$src" && find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) |
    sed 's|^\./||' | sort); do
    case "${file##*/}" in linux_*) continue ;; esac
    if printf '%s\n' "$allowed" | grep -qxF "$file"; then continue; fi
    hits=$(grep -nE "$pattern" "$src/$file" || true)
    [ -z "$hits" ] && continue
    printf '%s\n' "$hits" | while IFS= read -r hit; do
        line=${hit%%:*}
        header=$(printf '%s\n' "${hit#*:}" | sed -E 's/.*<([^>]*)>.*/\1/')
        echo "$file:$line: includes <$header>, a header of the operating system above the platform layer"
    done
    bad=1
done
if [ "$bad" -ne 0 ]; then
    echo "Move the call into native/platform/, or name the file where the README says the layer rule stops."
fi
exit $bad

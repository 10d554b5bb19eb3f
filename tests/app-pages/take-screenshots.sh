#!/bin/sh
# Screenshots of the secondary pages and the update dialog in their states, in the real window on
# an X display of its own. Usage: tests/app-pages/take-screenshots.sh [build dir] [output dir]
# The pictures are not committed; the script prints the folder it wrote them to.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/larkspire-pages-XXXXXX")}
ninja -C "$build" app_pages_shots >/dev/null
"$root/tests/app/run-with-display.sh" "$build/tests/app-pages/app_pages_shots" "$out" >/dev/null
echo "$out"

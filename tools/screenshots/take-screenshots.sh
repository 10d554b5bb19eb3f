#!/bin/sh
# Screenshots of every screen and page of the app in their states (the screens' set and the
# secondary pages' set with the update dialog), taken in the real window on an X display of its own
# (Xvfb). Usage: tools/screenshots/take-screenshots.sh [build dir] [output dir]
# The pictures are not committed; the script prints the folder it wrote them to.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/larkspire-screenshots-XXXXXX")}
ninja -C "$build" app_screens_shots app_pages_shots >/dev/null
for shots in app_screens_shots app_pages_shots; do
    "$root/tests/app/run-with-display.sh" "$build/tests/app/screens/$shots" "$out" >/dev/null
done
echo "$out"

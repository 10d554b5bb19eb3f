#!/bin/sh
# Screenshots of the app's screens in their main states, taken in the real window on an X display
# of its own (Xvfb). Usage: tools/screenshots/take-screenshots.sh [build dir] [output dir]
# The pictures are not committed; the script prints the folder it wrote them to.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/larkspire-screenshots-XXXXXX")}
ninja -C "$build" app_screens_shots >/dev/null
"$root/tests/app/run-with-display.sh" "$build/tests/app-screens/app_screens_shots" "$out" >/dev/null
echo "$out"

#!/usr/bin/env bash
# Start-up time and idle memory of the desktop application next to a minimal Qt
# WebEngine program, on this machine, in the same run (interleaved); then the app's
# memory with its window hidden during a session and the time to reopen it
# (bench/app-hidden.mjs, which needs the stand-in build, the 127.0.0.1:18787/18788
# ports free and the npm packages of tests/app). Prints figures.
#   bench/app-startup.sh [runs] [idle seconds]      (defaults: 5 runs, 10 s)
# Uses build/ (scripts/build), or the build folder in ZUN_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZUN_BUILD_DIR:-build}
runs=${1:-5}
idle=${2:-10}
floor="$build/bench/minimal-webengine/minimal-webengine"
app="$build/src/app/zun-velto"
for program in "$floor" "$app"; do
  if [ ! -x "$program" ]; then
    echo "app-startup: $program is missing; build first (scripts/build)" >&2
    exit 1
  fi
done
[ -n "${DISPLAY:-}" ] && echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), Qt WebEngine $(dpkg-query -W -f='${Version}' libqt6webenginecore6 2>/dev/null || echo '?')"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$runs" "$idle"
fi
node --experimental-websocket --disable-warning=ExperimentalWarning \
  bench/minimal-webengine/measure.mjs "$runs" "$idle" \
  "minimal-webengine|minimal|$PWD/$floor" "zun-velto|zun.velto|$PWD/$app"
ZUN_BUILD_DIR="$PWD/$build" exec node --experimental-websocket --disable-warning=ExperimentalWarning \
  bench/app-hidden.mjs "$runs" "$idle"

#!/usr/bin/env bash
# Start-up of the launcher's window against a minimal WebKitGTK window with a hello page, side by side on a
# private Xvfb display (see startup.cpp): time to the window shown and PSS with the web processes. Exits
# non-zero when the launcher needs more than 1.2 times the time or 1.15 times the memory.
#
#   bench/startup.sh [build folder, default build/release] [rounds, default 6]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
rounds="${2:-6}"

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tovrin bench_startup >/dev/null

display_file=$(mktemp)
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$display_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$display_file"' EXIT
for _ in $(seq 300); do
    [ -s "$display_file" ] && break
    sleep 0.1
done
export DISPLAY=":$(head -n1 "$display_file")"
"$build/bench/bench_startup" "$build/launcher/tovrin" "$rounds"

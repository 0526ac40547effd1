#!/usr/bin/env bash
# Times the content sync against `curl --parallel` and aria2c, side by side, on generated game worlds of
# 2,000, 20,000 and 100,000 files (1 GiB each) served by the local HTTPS test server, in a RAM-backed folder
# and in a disk folder, plus a case with 20 ms of server delay per request and the no-op re-syncs. Prints each
# figure and the ratios against curl. curl and aria2c come with scripts/setup (Debian packages curl, aria2).
#
#   bench/sync.sh [build folder, default build/release] [bench_sync options, e.g. --short or --files 20000]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
if [[ $# -gt 0 && $1 != --* ]]; then
    build="$1"
    shift
fi
for tool in curl aria2c; do
    command -v "$tool" >/dev/null || {
        echo "$tool is missing: run scripts/setup" >&2
        exit 1
    }
done

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_sync >/dev/null
# The disk-folder copies (1 GiB at a time) are written below the build folder and removed afterwards.
cd "$build/bench"
./bench_sync "$@"

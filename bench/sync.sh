#!/usr/bin/env bash
# Times the content sync against aria2c on a generated game world of about 20,000 files (1 GiB) served by the
# local HTTPS test server, both with 16 transfers in flight, and a no-op re-sync of the synced cache. Prints
# both times, their ratio and the peak memory of both; exits non-zero when the sync is slower than aria2c or
# the re-sync takes a second or more. aria2c comes with scripts/setup (Debian package aria2).
#
#   bench/sync.sh [build folder, default build/release] [bench_sync options: --files N --mib N --rounds N]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
if [[ $# -gt 0 && $1 != --* ]]; then
    build="$1"
    shift
fi
command -v aria2c >/dev/null || {
    echo "aria2c is missing: run scripts/setup" >&2
    exit 1
}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_sync >/dev/null
# The synced copies (2 GiB at a time) are written below the build folder and removed afterwards.
cd "$build/bench"
./bench_sync "$@"

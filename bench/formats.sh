#!/usr/bin/env bash
# Times the cache formats side by side with the system tools: unpacking a 64 MiB ".nz2" archive against
# `xz --format=raw` on the same LZMA stream, and MD5 against `openssl speed -evp md5` (one core each).
# Exits non-zero when ours is more than 10% slower. Pass --all to run the Google Benchmark set as well.
#
#   bench/formats.sh [build folder, default build/release] [--all]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
all=0
for arg in "$@"; do
    case "$arg" in
    --all) all=1 ;;
    *) build="$arg" ;;
    esac
done

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_formats >/dev/null
# The packed archive is made once and kept beside the benchmark.
cd "$build/bench"
./bench_formats --compare
if [[ $all -eq 1 ]]; then
    ./bench_formats
fi

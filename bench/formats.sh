#!/usr/bin/env bash
# Overhead checks of the cache formats: unpacking a 64 MiB ".nz2" archive against `xz --format=raw` on the
# same LZMA stream (both liblzma), and MD5 against `openssl speed -evp md5` (both OpenSSL), one core each,
# interleaved; prints every figure's spread (min / median / max) and the ratios. Exits non-zero when our
# side adds more than 10% (by the medians). Pass --all to run the Google Benchmark set as well.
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

#!/usr/bin/env bash
# Builds the libFuzzer targets of the cache-format readers with clang and runs each for a while.
#
#   tools/fuzz/run.sh                 # every target, 60 s each
#   FUZZ_SECONDS=10 tools/fuzz/run.sh fuzz_nz2
#
# Needs clang 16 or later with its runtime (Debian: clang-16 libclang-rt-16-dev): g++ 12's standard library
# offers std::expected to clang only when clang claims C++20 concepts, which clang 16 implements but does
# not announce, so the macro is set here. Not part of the CMake build or CI. Crashes land in
# build/fuzz/artifacts; the corpus grows in build/fuzz/corpus/<target>, seeded from the format fixtures.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"

cxx=""
for candidate in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$candidate" >/dev/null; then
        cxx="$candidate"
        break
    fi
done
if [[ -z "$cxx" ]]; then
    echo "no clang++ 16 or later found; install clang-16 and libclang-rt-16-dev" >&2
    exit 1
fi

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=(fuzz_index_record fuzz_bundle fuzz_container fuzz_nz2)
fi

sources=(net/formats.cpp net/formats_container.cpp net/paths.cpp core/net_error.cpp core/text.cpp core/io_error.cpp)
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$root")
libs=(-lz -llzma -lcrypto -licuuc -licui18n -lfmt)

mkdir -p "$out/artifacts"
status=0
for target in "${targets[@]}"; do
    echo "== building $target"
    "$cxx" "${flags[@]}" "$root/tools/fuzz/$target.cpp" "${sources[@]/#/$root/}" "${libs[@]}" -o "$out/$target"
    corpus="$out/corpus/$target"
    mkdir -p "$corpus"
    cp -n "$root"/tests/fixtures/formats/* "$corpus"/ 2>/dev/null || true
    rm -f "$corpus/manifest.json" "$corpus/client.bin"
    echo "== running $target for ${seconds}s"
    # Declared sizes up to 256 MiB are legal, so allow one such buffer (and the LZMA dictionary) at once.
    if ! "$out/$target" "$corpus" -max_total_time="$seconds" -rss_limit_mb=4096 -malloc_limit_mb=1024 \
        -artifact_prefix="$out/artifacts/$target-" -print_final_stats=1 2>"$out/$target.log"; then
        echo "!! $target failed; see $out/$target.log" >&2
        status=1
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' "$out/$target.log" || true
done
exit $status

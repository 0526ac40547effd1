#!/usr/bin/env bash
# Builds the libFuzzer targets of the cache-format readers with clang and runs each for a while.
#
#   tools/fuzz/run.sh                 # every target, 60 s each
#   FUZZ_SECONDS=10 tools/fuzz/run.sh fuzz_nz2
#
# Needs clang 16 or later with its runtime (Debian: clang-16 libclang-rt-16-dev). Not part of the CMake
# build or CI. Crashes land in build/fuzz/artifacts; the corpus grows in build/fuzz/corpus/<target>, seeded
# from the format fixtures.
set -euo pipefail
source "$(dirname "$0")/common.sh"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=(fuzz_index_record fuzz_bundle fuzz_container fuzz_nz2)
fi

sources=(net/store/formats.cpp net/store/formats_container.cpp net/sync/paths.cpp net/net_error.cpp core/text/text.cpp core/error/io_error.cpp)
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$root")
libs=(-lz -llzma -lcrypto -licuuc -licui18n -lfmt)

for target in "${targets[@]}"; do
    echo "== building $target"
    "$cxx" "${flags[@]}" "$root/tools/fuzz/$target.cpp" "${sources[@]/#/$root/}" "${libs[@]}" -o "$out/$target"
    corpus="$out/corpus/$target"
    mkdir -p "$corpus"
    cp -n "$root"/tests/fixtures/formats/* "$corpus"/ 2>/dev/null || true
    rm -f "$corpus/manifest.json" "$corpus/client.bin"
    # Declared sizes up to 256 MiB are legal, so allow one such buffer (and the LZMA dictionary) at once.
    run_fuzzer "$target" -rss_limit_mb=4096 -malloc_limit_mb=1024
done
exit $status

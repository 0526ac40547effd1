#!/usr/bin/env bash
# Builds the libFuzzer target of the graphics options' reader and rewriter with clang and runs it for a while.
#
#   tools/fuzz/run_game_settings.sh                 # 60 s
#   FUZZ_SECONDS=10 tools/fuzz/run_game_settings.sh
#
# Needs clang 16 or later with its runtime (Debian: clang-16 libclang-rt-16-dev). Not part of the CMake
# build or CI. Crashes land in build/fuzz/artifacts; the corpus grows in build/fuzz/corpus/fuzz_graphics,
# seeded from tools/fuzz/seeds/fuzz_graphics.
set -euo pipefail
source "$(dirname "$0")/common.sh"

target=fuzz_graphics
# The scanner and what it stands on; the file layer stays out.
sources=(launcher/game_settings/graphics.cpp launcher/game_settings/scan.cpp core/text/text.cpp)
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$root")
libs=(-licuuc -licui18n -lfmt)

echo "== building $target"
"$cxx" "${flags[@]}" "$root/tools/fuzz/$target.cpp" "${sources[@]/#/$root/}" "${libs[@]}" -o "$out/$target"
corpus="$out/corpus/$target"
mkdir -p "$corpus"
cp -n "$root"/tools/fuzz/seeds/$target/* "$corpus"/ 2>/dev/null || true
run_fuzzer "$target" -max_len=4096
exit $status

#!/usr/bin/env bash
# Builds the libFuzzer target of the settings file's reader with clang and runs it for a while.
#
#   tools/fuzz/run_settings.sh                      # 60 s
#   FUZZ_SECONDS=10 tools/fuzz/run_settings.sh
#
# Needs clang 16 or later with its runtime (Debian: clang-16 libclang-rt-16-dev). Not part of the CMake
# build or CI. Crashes land in build/fuzz/artifacts; the corpus grows in build/fuzz/corpus/fuzz_settings,
# seeded from tools/fuzz/seeds/fuzz_settings (texts that toml++ 3.3.0 would mishandle among them).
set -euo pipefail
source "$(dirname "$0")/common.sh"

target=fuzz_settings
# The reader and what it stands on; loading and saving (the file system, the atomic write) stay out.
sources=(launcher/settings/values.cpp launcher/settings/render.cpp launcher/settings/toml_read.cpp
         launcher/settings/toml_guard.cpp launcher/dto/read.cpp launcher/dto/counters.cpp platform/linux/folders.cpp
         core/text/text.cpp core/wire/reader_error.cpp core/env/env.cpp core/portal/portal.cpp core/scope/scope.cpp
         core/dev_network/dev_network.cpp core/error/io_error.cpp core/log/log.cpp)
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$root"
       $(pkg-config --cflags glib-2.0)
       -DTOVRIN_GAME_DOMAIN='"drakensang.com"' -DTOVRIN_PRODUCTION_HOST='"www.drakensang.com"'
       -DTOVRIN_MIRROR_HOSTS='""' -DTOVRIN_UPDATE_ENDPOINT='""' -DTOVRIN_UPDATE_PUBLIC_KEY='""')
libs=($(pkg-config --libs glib-2.0) -lcrypto -licuuc -licui18n -lfmt -lpthread)

echo "== building $target"
"$cxx" "${flags[@]}" "$root/tools/fuzz/$target.cpp" "${sources[@]/#/$root/}" "${libs[@]}" -o "$out/$target"
corpus="$out/corpus/$target"
mkdir -p "$corpus"
cp -n "$root"/tools/fuzz/seeds/$target/* "$corpus"/ 2>/dev/null || true
run_fuzzer "$target"
exit $status

#!/usr/bin/env bash
# Builds the libFuzzer targets of the portal readers (page links, the portal's pages, the play page) with
# clang and runs each for a while.
#
#   tools/fuzz/run_portal.sh                        # every target, 60 s each
#   FUZZ_SECONDS=10 tools/fuzz/run_portal.sh fuzz_play_page
#
# Needs clang 16 or later with its runtime (Debian: clang-16 libclang-rt-16-dev). Asio enables coroutines
# for clang only with the old experimental header, so that is forced here. Not part of the CMake build or
# CI. Crashes land in build/fuzz/artifacts; the corpus grows in build/fuzz/corpus/<target>, seeded from the
# portal fixtures.
set -euo pipefail
source "$(dirname "$0")/common.sh"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=(fuzz_page_link fuzz_portal_pages fuzz_play_page)
fi

# The readers and what they stand on (page links become the HTTP layer's URLs).
sources=(net/portal/portal.cpp net/portal/pages.cpp net/portal/play_page.cpp net/portal/selector.cpp net/http/url.cpp
         net/http/web_address.cpp
         net/net_error.cpp core/text/text.cpp core/error/io_error.cpp core/dev_network/dev_network.cpp core/env/env.cpp core/portal/portal.cpp
         core/runtime/runtime.cpp core/log/log.cpp core/wire/reader_error.cpp)
flags=(-std=c++2b -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1 -Wno-macro-redefined -O1 -g
       -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -I "$root"
       -DASIO_NO_DEPRECATED -DASIO_NO_TS_EXECUTORS
       -DTOVRIN_GAME_DOMAIN='"drakensang.com"' -DTOVRIN_PRODUCTION_HOST='"www.drakensang.com"'
       -DTOVRIN_MIRROR_HOSTS='""' -DTOVRIN_UPDATE_ENDPOINT='""' -DTOVRIN_UPDATE_PUBLIC_KEY='""')
libs=(-lgumbo -lcurl -lcrypto -licuuc -licui18n -lfmt -lpthread)

objs="$out/portal-objs"
mkdir -p "$objs"
echo "== compiling the readers"
pids=()
for source in "${sources[@]}"; do
    object="$objs/$(echo "$source" | tr / _).o"
    if [[ ! "$object" -nt "$root/$source" ]]; then
        "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$root/$source" -o "$object" &
        pids+=($!)
    fi
done
for pid in "${pids[@]}"; do
    wait "$pid"
done

for target in "${targets[@]}"; do
    echo "== building $target"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/tools/fuzz/$target.cpp" "$objs"/*.o "${libs[@]}" -o "$out/$target"
    corpus="$out/corpus/$target"
    mkdir -p "$corpus"
    case "$target" in
    fuzz_page_link)
        printf '%s' 'https://www.drakensang.com/en/login?redirect=launcher' >"$corpus/seed-link"
        printf 'HTTPS://B\xc3\x9cCHER.example:8443/a/./b/../c?q#f' >"$corpus/seed-idn"
        printf '%s' 'https://0x7f.1/' >"$corpus/seed-ipv4"
        ;;
    *)
        cp -n "$root"/tests/fixtures/portal/*.html "$corpus"/ 2>/dev/null || true
        ;;
    esac
    run_fuzzer "$target" -max_len=16384 -rss_limit_mb=2048
done
exit $status

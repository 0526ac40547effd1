#!/usr/bin/env bash
# Builds the libFuzzer targets of the portal readers (page links, the portal's pages, the play page) with
# clang and runs each for a while.
#
#   tools/fuzz/run_portal.sh                        # every target, 60 s each
#   FUZZ_SECONDS=10 tools/fuzz/run_portal.sh fuzz_play_page
#
# Needs clang 16 or later with its runtime (Debian: clang-16 libclang-rt-16-dev). g++ 12's standard library
# offers std::expected to clang only when clang claims C++20 concepts, and asio enables coroutines for clang
# only with the old experimental header, so both are set here. Not part of the CMake build or CI. Crashes
# land in build/fuzz/artifacts; the corpus grows in build/fuzz/corpus/<target>, seeded from the portal
# fixtures.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build/fuzz"
objs="$out/portal-objs"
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
    targets=(fuzz_page_link fuzz_portal_pages fuzz_play_page)
fi

# The readers and what they stand on (page links become the HTTP layer's URLs).
sources=(net/portal.cpp net/portal_pages.cpp net/play_page.cpp net/selector.cpp net/http_client.cpp
         core/net_error.cpp core/text.cpp core/io_error.cpp core/dev_network.cpp core/env.cpp core/portal.cpp
         core/runtime.cpp core/log.cpp core/reader_error.cpp)
flags=(-std=c++2b -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1 -Wno-macro-redefined -O1 -g
       -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -I "$root"
       -DASIO_NO_DEPRECATED -DASIO_NO_TS_EXECUTORS
       -DTOVRIN_GAME_DOMAIN='"drakensang.com"' -DTOVRIN_PRODUCTION_HOST='"www.drakensang.com"'
       -DTOVRIN_MIRROR_HOSTS='""' -DTOVRIN_UPDATE_ENDPOINT='""' -DTOVRIN_UPDATE_PUBLIC_KEY='""')
libs=(-lgumbo -lcurl -lcrypto -licuuc -licui18n -lfmt -lpthread)

mkdir -p "$out/artifacts" "$objs"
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

status=0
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
    echo "== running $target for ${seconds}s"
    if ! "$out/$target" "$corpus" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 \
        -artifact_prefix="$out/artifacts/$target-" -print_final_stats=1 2>"$out/$target.log"; then
        echo "!! $target failed; see $out/$target.log" >&2
        status=1
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' "$out/$target.log" || true
done
exit $status

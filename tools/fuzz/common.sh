# Shared by the fuzz scripts: finds clang 16 or later, points the sanitizers at a symboliser, builds the
# module sources into one instrumented library, and runs one built target over its corpus.
# g++ 12's standard library offers std::expected to clang only when clang claims C++20 concepts, which clang
# 16 implements but does not announce, so the scripts set that macro.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
mkdir -p "$out/artifacts"

cxx=""
for candidate in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$candidate" >/dev/null; then
        cxx="$candidate"
        break
    fi
done
if [[ -z "$cxx" ]]; then
    echo "no clang++ 16 or later found; install clang-16 and libclang-rt-16-dev (scripts/setup does)" >&2
    exit 1
fi

# The clang 16 sanitizer runtime insists on llvm-symbolizer-16, which comes with the llvm-16 tools, not with
# clang-16; without it crash reports list bare addresses. Any installed symboliser reads clang 16's debug
# information (an older llvm-symbolizer, else binutils' addr2line, which gives lines but no inlined frames).
# A symboliser already named in the environment wins.
symbolizer="${ASAN_SYMBOLIZER_PATH:-}"
if [[ -z "$symbolizer" ]]; then
    for candidate in llvm-symbolizer-{19,18,17,16,15,14} llvm-symbolizer addr2line; do
        if command -v "$candidate" >/dev/null; then
            symbolizer="$(command -v "$candidate")"
            break
        fi
    done
fi
if [[ -n "$symbolizer" ]]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
else
    echo "warning: no llvm-symbolizer or addr2line found; crash reports will show addresses only" >&2
fi
export ASAN_OPTIONS="symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="symbolize=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The flags of the module sources and of the targets built against them. Asio enables coroutines for clang
# only with the old experimental header, so that is forced here; the build-time network values are the
# CMake defaults. The platform layer's file dialogs need GTK's headers.
module_flags=(-std=c++2b -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1 -Wno-macro-redefined -O1 -g
              -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -I "$root"
              -DASIO_NO_DEPRECATED -DASIO_NO_TS_EXECUTORS
              -DTOVRIN_GAME_DOMAIN='"drakensang.com"' -DTOVRIN_PRODUCTION_HOST='"www.drakensang.com"'
              -DTOVRIN_MIRROR_HOSTS='""' -DTOVRIN_UPDATE_ENDPOINT='""' -DTOVRIN_UPDATE_PUBLIC_KEY='""'
              $(pkg-config --cflags glib-2.0 gio-2.0 gtk+-3.0))

# build_library NAME SOURCE...: compiles the sources (paths under the project root) with module_flags and
# the fuzzer's coverage into build/fuzz/NAME-objs, four at a time, and archives them as build/fuzz/libNAME.a.
# An object is rebuilt when its source or any header it included changed.
build_library() {
    local name="$1"
    shift
    local objs="$out/$name-objs"
    mkdir -p "$objs"
    echo "== compiling the sources of $name"
    local objects=() source object dep stale
    for source in "$@"; do
        object="$objs/$(echo "$source" | tr / _).o"
        objects+=("$object")
        stale=1
        if [[ -f "$object" && -f "$object.d" ]]; then
            stale=0
            # The depfile lists the source and every header it included (system headers aside).
            for dep in $(sed -e 's/^[^:]*://' -e 's/\\$//' -e 's| /usr/[^ ]*||g' "$object.d"); do
                if [[ ! -e "$dep" || "$dep" -nt "$object" ]]; then
                    stale=1
                    break
                fi
            done
        fi
        if ((stale)); then
            rm -f "$object" "$object.d"
            while (($(jobs -rp | wc -l) >= 4)); do
                wait -n || true
            done
            "$cxx" "${module_flags[@]}" -fsanitize=fuzzer-no-link -MMD -MF "$object.d" -c "$root/$source" \
                -o "$object" &
        fi
    done
    wait
    # A compiler that failed left no object behind.
    for object in "${objects[@]}"; do
        if [[ ! -f "$object" ]]; then
            echo "!! compiling the sources of $name failed" >&2
            exit 1
        fi
    done
    rm -f "$out/lib$name.a"
    ar qc "$out/lib$name.a" "${objects[@]}"
}

# build_modules: build_library over every source of core, platform and net and of the launcher's records and
# settings file (not the shell, which needs the desktop libraries), as build/fuzz/libmodules.a. The readers
# stand on much of their modules (the table reader's file also holds the cache file steps), so the targets
# link against the whole and the linker takes what each needs.
build_modules() {
    local sources
    mapfile -t sources < <(cd "$root" &&
        find core platform net launcher/dto launcher/events launcher/settings -name '*.cpp' | sort)
    build_library modules "${sources[@]}"
}
module_libs=(-lgumbo -lpugixml -lcurl -lssl -lcrypto -lz -llzma -licuuc -licui18n -lfmt -lpthread
             $(pkg-config --libs glib-2.0 gio-2.0 gtk+-3.0))

# build_target TARGET: links tools/fuzz/TARGET.cpp against the module library as build/fuzz/TARGET and seeds
# its corpus folder, build/fuzz/corpus/TARGET, from tools/fuzz/seeds/TARGET when there is one.
build_target() {
    local target="$1"
    echo "== building $target"
    "$cxx" "${module_flags[@]}" -fsanitize=fuzzer "$root/tools/fuzz/$target.cpp" "$out/libmodules.a" \
        "${module_libs[@]}" -o "$out/$target"
    mkdir -p "$out/corpus/$target"
    if [[ -d "$root/tools/fuzz/seeds/$target" ]]; then
        cp -n "$root/tools/fuzz/seeds/$target"/* "$out/corpus/$target"/ 2>/dev/null || true
    fi
}

# run_fuzzer TARGET [libFuzzer options...]: runs build/fuzz/TARGET for $seconds over its corpus folder (with
# the dictionary tools/fuzz/seeds/TARGET.dict when there is one), keeps crashes in build/fuzz/artifacts and
# prints the final statistics. Sets status=1 on a failure.
status=0
run_fuzzer() {
    local target="$1"
    shift
    local dict="$root/tools/fuzz/seeds/$target.dict"
    if [[ -f "$dict" ]]; then
        set -- "$@" -dict="$dict"
    fi
    echo "== running $target for ${seconds}s"
    if ! "$out/$target" "$out/corpus/$target" -max_total_time="$seconds" "$@" \
        -artifact_prefix="$out/artifacts/$target-" -print_final_stats=1 2>"$out/$target.log"; then
        echo "!! $target failed; see $out/$target.log" >&2
        status=1
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' "$out/$target.log" || true
}

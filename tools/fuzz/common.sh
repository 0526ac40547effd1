# Shared by the fuzz scripts: finds clang 16 or later and runs one built target over its corpus.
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

# run_fuzzer TARGET [libFuzzer options...]: runs build/fuzz/TARGET for $seconds over its corpus folder,
# keeps crashes in build/fuzz/artifacts and prints the final statistics. Sets status=1 on a failure.
status=0
run_fuzzer() {
    local target="$1"
    shift
    echo "== running $target for ${seconds}s"
    if ! "$out/$target" "$out/corpus/$target" -max_total_time="$seconds" "$@" \
        -artifact_prefix="$out/artifacts/$target-" -print_final_stats=1 2>"$out/$target.log"; then
        echo "!! $target failed; see $out/$target.log" >&2
        status=1
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' "$out/$target.log" || true
}

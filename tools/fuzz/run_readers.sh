#!/usr/bin/env bash
# Builds the libFuzzer targets of the text readers (tables of contents, the game manifest, charset decoding,
# the front end's command arguments, the dev-network file) with clang and runs each for a while.
#
#   tools/fuzz/run_readers.sh                       # every target, 60 s each
#   FUZZ_SECONDS=10 tools/fuzz/run_readers.sh fuzz_toc
#
# Needs clang 16 or later with its runtime (Debian: clang-16 libclang-rt-16-dev). Not part of the CMake
# build or CI. Crashes land in build/fuzz/artifacts; the corpus grows in build/fuzz/corpus/<target>, seeded
# from tools/fuzz/seeds/<target>.
set -euo pipefail
source "$(dirname "$0")/common.sh"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=(fuzz_toc fuzz_manifest fuzz_charset fuzz_command_args fuzz_dev_network)
fi

build_modules

for target in "${targets[@]}"; do
    build_target "$target"
    corpus="$out/corpus/$target"
    options=(-max_len=8192 -rss_limit_mb=2048)
    case "$target" in
    fuzz_toc)
        cp -n "$root"/tests/fixtures/formats/*.nz "$corpus"/ 2>/dev/null || true
        ;;
    fuzz_dev_network)
        # The reader warns on standard error about every unknown member; keep the log to libFuzzer's lines.
        options+=(-close_fd_mask=2)
        ;;
    esac
    run_fuzzer "$target" "${options[@]}"
done
exit $status

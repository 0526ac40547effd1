#!/usr/bin/env bash
# Builds the libFuzzer targets of the portal readers (page links, the portal's pages, the play page, the
# selector matcher) with clang and runs each for a while.
#
#   tools/fuzz/run_portal.sh                        # every target, 60 s each
#   FUZZ_SECONDS=10 tools/fuzz/run_portal.sh fuzz_play_page
#
# Needs clang 16 or later with its runtime (Debian: clang-16 libclang-rt-16-dev). Not part of the CMake
# build or CI. Crashes land in build/fuzz/artifacts; the corpus grows in build/fuzz/corpus/<target>, seeded
# from the portal fixtures.
set -euo pipefail
source "$(dirname "$0")/common.sh"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=(fuzz_page_link fuzz_portal_pages fuzz_play_page fuzz_selector)
fi

build_modules

for target in "${targets[@]}"; do
    build_target "$target"
    corpus="$out/corpus/$target"
    case "$target" in
    fuzz_page_link)
        printf '%s' 'https://www.drakensang.com/en/login?redirect=launcher' >"$corpus/seed-link"
        printf 'HTTPS://B\xc3\x9cCHER.example:8443/a/./b/../c?q#f' >"$corpus/seed-idn"
        printf '%s' 'https://0x7f.1/' >"$corpus/seed-ipv4"
        ;;
    fuzz_selector)
        # Two of the portal readers' own selectors and a portal page, separated by NUL bytes.
        for page in "$root"/tests/fixtures/portal/*.html; do
            name="$(basename "$page" .html)"
            { printf 'form[name="bgcdw_login_form"]\0input[type="hidden"]\0'; cat "$page"; } \
                >"$corpus/seed-form-$name"
            {
                printf '#server-list tr\0.bgc_error_translations [data-error-key*="captcha"], td.server\0'
                cat "$page"
            } >"$corpus/seed-list-$name"
        done
        ;;
    *)
        cp -n "$root"/tests/fixtures/portal/*.html "$corpus"/ 2>/dev/null || true
        ;;
    esac
    run_fuzzer "$target" -max_len=16384 -rss_limit_mb=2048
done
exit $status

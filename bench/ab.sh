#!/usr/bin/env bash
# Compares the sync of two builds inside one benchmark run, so that both meet the same world, server and
# machine load: the sync's process alternates between build A and build B from round to round, each under
# `perf stat`, while the baselines run as usual. On a shared machine, where one run against another says
# little, this is the comparison to trust. Prints the mean and median of each build's CPU and wall time.
#
#   bench/ab.sh A/bench_sync B/bench_sync [bench_sync options, default --files 20000 --folders shm
#               --delay-files 0 --rounds 10]
#
# AB_ENV_A / AB_ENV_B: environment assignments for one side's process, separated by spaces (e.g. GLIBC_TUNABLES=...).
# Needs perf (Debian package linux-perf).
set -euo pipefail

if [[ ${1:-} == --child-of-ab ]]; then
    # Run by bench_sync in front of each side's process: $2 is the program, $3 the first argument.
    shift
    if [[ ${2:-} != --child ]]; then
        exec "$@" # a baseline
    fi
    n=$(cat "$AB_DIR/counter")
    echo $((n + 1)) >"$AB_DIR/counter"
    if ((n % 2 == 0)); then label=A bin=$AB_A env=${AB_ENV_A:-AB_SIDE=A}; else label=B bin=$AB_B env=${AB_ENV_B:-AB_SIDE=B}; fi
    shift
    out="$AB_DIR/stat.$n"
    status=0
    # shellcheck disable=SC2086 # several assignments, split at spaces
    env $env perf stat -x, -e context-switches,task-clock,duration_time -o "$out" -- "$bin" "$@" || status=$?
    switches=$(awk -F, '/context-switches/ {print $1}' "$out")
    task=$(awk -F, '/task-clock/ {print $1}' "$out")
    wall=$(awk -F, '/duration_time/ {print $1}' "$out")
    echo "$label $switches $task $wall" >>"$AB_DIR/log"
    exit $status
fi

[[ $# -ge 2 ]] || {
    sed -n '2,10p' "$0" >&2
    exit 2
}
command -v perf >/dev/null || {
    echo "perf is missing (Debian package linux-perf)" >&2
    exit 1
}
AB_A=$(realpath "$1")
AB_B=$(realpath "$2")
shift 2
[[ $# -gt 0 ]] || set -- --files 20000 --folders shm --delay-files 0 --rounds 10
AB_DIR=$(mktemp -d)
trap 'rm -rf "$AB_DIR"' EXIT
echo 0 >"$AB_DIR/counter"
export AB_A AB_B AB_DIR
self=$(realpath "$0")
wrapper="$AB_DIR/wrap"
printf '#!/bin/sh\nexec "%s" --child-of-ab "$@"\n' "$self" >"$wrapper"
chmod +x "$wrapper"
TOVRIN_BENCH_WRAP="$wrapper" "$AB_A" "$@" | grep -E '^    (sync|curl|aria2c) ' || true
python3 - "$AB_DIR/log" <<'EOF'
import statistics, sys
sides = {}
for line in open(sys.argv[1]):
    label, switches, task, wall = line.split()
    sides.setdefault(label, []).append((float(switches), float(task) / 1e3, float(wall) / 1e9))
for label in sorted(sides):
    runs = sides[label]
    print(f"{label}: {len(runs)} runs, task-clock mean {statistics.mean(t for _, t, _ in runs):.2f} s, "
          f"median {statistics.median(t for _, t, _ in runs):.2f} s; wall mean "
          f"{statistics.mean(w for _, _, w in runs):.2f} s, median {statistics.median(w for _, _, w in runs):.2f} s; "
          f"context switches mean {statistics.mean(s for s, _, _ in runs):.0f}")
EOF

#!/usr/bin/env bash
# Runs the end-to-end suites and the release tests again and again, beside a CPU load, and counts
# the failures: the check that no test needs a quiet machine to pass.
#
#   bash scripts/soak.sh [RUNS] [--no-load] [--matrix]     (default 20 runs, with load)
#
# One run is `ctest --preset default -L e2e -LE matrix` (the end-to-end cases of the normal build;
# with --matrix the die-after matrix too, about three more minutes a run) followed by
# tests/release/run.sh (the key-file and simulated-chip suites against both shipped executables). Both must have been built: scripts/test.sh and
# scripts/release.sh. The load is stress-ng with one CPU worker per core for the whole soak.
# Every run's output is kept in build/soak/; the last line sums up.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=20
load=1
select=(-L e2e -LE matrix)
for arg in "$@"; do
  case $arg in
    --no-load) load=0 ;;
    --matrix) select=(-L e2e) ;;
    [1-9]*) runs=$arg ;;
    *) echo "usage: scripts/soak.sh [RUNS] [--no-load] [--matrix]" >&2; exit 2 ;;
  esac
done
[ -d build/default ] && [ -d build/release/dist ] ||
  { echo "soak.sh: build first (scripts/test.sh, scripts/release.sh)" >&2; exit 2; }

logs=build/soak
mkdir -p "$logs"
stress=
if ((load)); then
  command -v stress-ng >/dev/null || { echo "soak.sh: stress-ng is not installed" >&2; exit 2; }
  stress-ng --cpu "$(nproc)" --quiet &
  stress=$!
  trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null' EXIT
fi

failed_runs=0
for ((i = 1; i <= runs; i++)); do
  log=$logs/run-$i.log
  start=$SECONDS
  verdict=ok
  {
    echo "== run $i, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    ctest --preset default "${select[@]}" --output-on-failure || verdict=FAIL
    bash tests/release/run.sh || verdict=FAIL
    echo "== verdict $verdict"
  } >"$log" 2>&1
  grep -q '^== verdict ok$' "$log" || { verdict=FAIL; failed_runs=$((failed_runs + 1)); }
  printf 'run %2d: %-4s %4d s  load %s  (%s)\n' "$i" "$verdict" $((SECONDS - start)) \
    "$(cut -d' ' -f1 /proc/loadavg)" "$log"
  if [ "$verdict" = FAIL ]; then
    grep -E '^(FAIL|[[:space:]]+[0-9]+ - )|\*\*\*(Failed|Timeout)' "$log" | sed 's/^/        /' | head -20
  fi
done
echo "soak: $runs runs, $failed_runs failed, load $( ((load)) && echo "stress-ng --cpu $(nproc)" || echo none)"
((failed_runs == 0))

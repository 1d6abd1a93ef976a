#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang 19 with ASan and UBSan, from scripts/setup.sh)
# and runs each for SECONDS_PER_TARGET seconds (default 30), one process each, as many at a time as
# the machine has processors (libFuzzer keeps one busy per target).
# Fails on any crash, broken property, leak, sanitizer report, timeout or out-of-memory; the input
# that caused it is kept in build/fuzz/artifacts. Corpora grow in build/fuzz/corpus, seeded from the
# small corpus/ directory beside each target; nothing is written into the source tree.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (no TARGET: every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi
if ! command -v clang++-19 >/dev/null; then
  echo "clang++-19 is missing: run scripts/setup.sh" >&2
  exit 1
fi

build_start=$SECONDS
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
echo "fuzz build: $((SECONDS - build_start)) s"

out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A slow input is a fault only when it is far beyond anything these parsers need: a busy machine
# must not fail the run.
per_input_timeout=60
results=$out/results
rm -rf "$results"
mkdir -p "$results"

# Fuzzes one target; its table row goes to $results/NAME, "ok" or "FAILED" first.
fuzz_one() { # NAME EXE SEEDS DICT MAX_LEN
  local name=$1 exe=$2 seeds=$3 dict=$4 max_len=$5
  local corpus=$out/corpus/$name log=$out/logs/$name.log result=ok
  mkdir -p "$corpus"
  local args=(-max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb=2048
              -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-")
  [[ $dict != - ]] && args+=(-dict="$dict")
  if ! "$exe" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1; then result=FAILED; fi
  # Reports that did not stop the run still fail it.
  if grep -qE 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|property broken' "$log"; then
    result=FAILED
  fi
  local execs rate cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE '(DONE|INITED|pulse|NEW|REDUCE) +cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | awk '{print $3}')
  ft=$(grep -oE '(DONE|INITED|pulse|NEW|REDUCE) +cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | awk '{print $5}')
  printf '%s %-20s %-7s %12s %8s %8s %8s\n' "$result" "$name" "$result" "${execs:--}" "${rate:--}" \
    "${cov:--}" "${ft:--}" >"$results/$name"
}

jobs_at_once=$(nproc)
names=()
while read -r name exe seeds dict max_len; do
  if (($# > 0)) && [[ " $* " != *" $name "* ]]; then continue; fi
  names+=("$name")
  while (($(jobs -rp | wc -l) >= jobs_at_once)); do wait -n || true; done
  fuzz_one "$name" "$exe" "$seeds" "$dict" "$max_len" &
done <"$out/fuzzers.txt"
wait

failed=()
printf '%-20s %-7s %12s %8s %8s %8s\n' target result executions exec/s cov ft
for name in "${names[@]}"; do
  if [[ -s $results/$name ]]; then
    read -r result row <"$results/$name"
  else
    result=FAILED row=$(printf '%-20s %-7s' "$name" FAILED)
  fi
  echo "$row"
  [[ $result == ok ]] || failed+=("$name")
done

if ((${#failed[@]})); then
  for name in "${failed[@]}"; do
    echo "--- $name (log: $out/logs/$name.log)" >&2
    grep -E -A25 'ERROR:|runtime error:|property broken' "$out/logs/$name.log" | head -40 >&2 || tail -20 "$out/logs/$name.log" >&2
  done
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi

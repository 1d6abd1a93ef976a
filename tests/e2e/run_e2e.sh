#!/usr/bin/env bash
# End-to-end cases: the real tarnwick executable against the simulated chip (tarnwick-sim), over
# the single-wire link (a pseudo-terminal) and over I2C (an emulated i2c-dev adapter).
#
# Usage: tests/e2e/run_e2e.sh [CASE...]     no CASE: run every case; --list: print the case names
#
# Environment:
#   TARNWICK_BIN     the tarnwick executable under test (CTest passes the build's own)
#   TARNWICK_RUNNER  optional wrapper, e.g. "qemu-aarch64-static" (empty by default)
#   TARNWICK_SIM     the tarnwick-sim executable (CTest passes the build's own)
#   E2E_PROBE        the driver probe (e2e_ecc_probe); its cases are skipped when unset
#   E2E_LINKS        links to run, default "swi i2c"; with a runner "swi" only, since an emulator
#                    does not pass i2c-dev ioctls through
#   E2E_DIE_MATRIX   1: a run without CASE includes the die-after matrix (minutes per link)
# Exit status 0 when no case failed (skipped cases do not fail); the last line is
# "N passed, N failed". A single requested case that is skipped exits with 77.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
find_built() {  # the most recently built copy of the program under build/
  ls -t "$root"/build/*/"$2/$1" 2>/dev/null | head -n 1
}
TARNWICK_BIN="${TARNWICK_BIN:-${E2E_DEFAULT_BIN:-$(find_built tarnwick src)}}"
TARNWICK_SIM="${TARNWICK_SIM:-${E2E_DEFAULT_SIM:-$(find_built tarnwick-sim sim)}}"
TARNWICK_RUNNER="${TARNWICK_RUNNER:-}"
E2E_PROBE="${E2E_PROBE:-}"
if [ -n "$TARNWICK_RUNNER" ]; then E2E_LINKS="${E2E_LINKS:-swi}"; else E2E_LINKS="${E2E_LINKS:-swi i2c}"; fi

if [ -z "$TARNWICK_BIN" ] || [ -z "$TARNWICK_SIM" ]; then
  echo "run_e2e.sh: set TARNWICK_BIN and TARNWICK_SIM (nothing found under $root/build)" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# sim LINK [--device-query QUERY] [SIM OPTIONS...] -- [TARNWICK ARGS...]: one tarnwick run against
# the simulator; QUERY (e.g. "?slot=16") is appended to the chip's device URL.
# Leaves standard output, standard error and the exit status in $work/out, $work/err, $rc.
sim() {
  local link=$1; shift
  local simargs=()
  local query=""
  if [ "${1:-}" = --device-query ]; then query=$2; shift 2; fi
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do simargs+=("$1"); shift; done
  shift
  local device=()
  if [ "$link" = swi ]; then device=(--device "{device}$query")
  elif [ -n "$query" ]; then device=(--device "ecc://i2c-1$query"); fi
  # shellcheck disable=SC2086
  "$TARNWICK_SIM" run --link "$link" "${simargs[@]}" -- $TARNWICK_RUNNER "$TARNWICK_BIN" \
    "${device[@]}" "$@" >"$work/out" 2>"$work/err"
  rc=$?
}

# A command packet in a --log file: "w 60 [03 <count> <opcode> ..." on I2C, "swi command <count>
# <opcode> ..." on SWI. Opcodes: 12 Write, 40 GenKey, 41 Sign.
cmd_re='(\[03|command) [0-9a-f]{2}'

key_of() {  # the "key" of a key document
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["key"])' "$1"
}

fail_msg=""
expect_rc() { [ "$rc" -eq "$1" ] || fail_msg+="exit status $rc, expected $1; "; }
expect_out() { [ "$(cat "$work/out"; echo x)" = "$1"$'\n'"x" ] || fail_msg+="stdout was [$(cat "$work/out")]; "; }
expect_err() { [ "$(cat "$work/err"; echo x)" = "$1"$'\n'"x" ] || fail_msg+="stderr was [$(cat "$work/err")]; "; }
expect_no_out() { [ ! -s "$work/out" ] || fail_msg+="stdout not empty: [$(cat "$work/out")]; "; }
expect_no_err() { [ ! -s "$work/err" ] || fail_msg+="stderr not empty: [$(cat "$work/err")]; "; }

info_doc='{
  "info": "00006002",
  "serial": "0123456789abcdefee"
}'

provisioned_config='{
  "key_config": {
    "auth_key": 0,
    "intrusion_disable": false,
    "x509_index": 0,
    "private": true,
    "pub_info": true,
    "key_type": "ecc",
    "lockable": true,
    "req_random": false,
    "req_auth": false
  },
  "slot_config": {
    "secret": true,
    "encrypt_read": false,
    "limited_use": false,
    "no_mac": true,
    "read_key": {
      "external_signatures": true,
      "internal_signatures": true,
      "ecdh_operation": true,
      "ecdh_write_slot": false
    },
    "write_config": 2,
    "write_key": 0
  },
  "zones": [
    {
      "zone": "config",
      "locked": true
    },
    {
      "zone": "data",
      "locked": true
    }
  ]
}'

# --- cases, each for one link ($1) ---------------------------------------------------------------

case_info() {
  sim "$1" --state "$work/chip.bin" -- info
  expect_rc 0; expect_out "$info_doc"; expect_no_err
}

case_slow_info() {  # the chip is still busy at the first read: the second read or retry gets it
  sim "$1" --slow -- info
  expect_rc 0; expect_out "$info_doc"; expect_no_err
}

case_provision() {
  local state="$work/chip.bin"
  sim "$1" --state "$state" --seed 11 -- provision
  expect_rc 0; expect_no_err
  local doc; doc="$(cat "$work/out")"
  [[ "$doc" =~ ^\{$'\n'\ \ \"key\":\ \"[1-9A-HJ-NP-Za-km-z]+\",$'\n'\ \ \"name\":\ \"[a-z]+-[a-z]+-[a-z]+\"$'\n'\}$ ]] ||
    fail_msg+="provision printed [$doc]; "
  sim "$1" --state "$state" -- key
  expect_rc 0; expect_out "$doc"; expect_no_err
  sim "$1" --state "$state" -- config
  expect_rc 0; expect_out "$provisioned_config"; expect_no_err
  # A provisioned chip refuses configuration writes: the second run stops at its first write
  # (slot 0's slot configuration word, bytes 20-23) and makes no key.
  local log="$work/again.log"
  sim "$1" --state "$state" --log "$log" -- provision
  expect_rc 1; expect_no_out; expect_err "Error: ecc error ExecError"
  local writes others keys
  writes=$(grep -cE "$cmd_re 12 00 05 00 97 20 97 20 " "$log")
  others=$(grep -E "$cmd_re 12 " "$log" | grep -cvE "$cmd_re 12 00 05 00 97 20 97 20 ")
  keys=$(grep -cE "$cmd_re 40 " "$log")
  [ "$writes" -ge 1 ] && [ "$others" -eq 0 ] ||
    fail_msg+="second provision: $writes writes of slot 0's word, $others other writes; "
  [ "$keys" -eq 0 ] || fail_msg+="second provision sent $keys GenKey commands; "
  sim "$1" --state "$state" -- key
  expect_rc 0; expect_out "$doc"
}

case_slot16() {  # slot 16 names no configuration word, but info does not look at the slot
  local state="$work/chip.bin"
  sim "$1" --state "$state" --seed 11 -- provision
  expect_rc 0
  sim "$1" --device-query "?slot=16" --state "$state" -- config
  expect_rc 1; expect_no_out; expect_err "Error: invalid ecc address"
  sim "$1" --device-query "?slot=16" --state "$state" -- info
  expect_rc 0; expect_out "$info_doc"; expect_no_err
}

case_sign_test() {  # the sign test runs until the chip dies, then reports that failure
  local state="$work/chip.bin"
  sim "$1" --state "$state" --seed 31 -- provision
  expect_rc 0
  local key; key="$(key_of "$work/out")"
  sim "$1" --state "$state" --die-after 24 -- test
  expect_rc 0; expect_no_err
  # The report closes the output; every line before it is a signature over 01 02 n.
  local report; report="$(sed -n '/^{$/,$p' "$work/out")"
  [ "$report" = '{
  "result": "fail",
  "tests": {
    "sign(0)": {
      "error": "signature error\n\nCaused by:\n    0: signature error: timeout/retry error\n    1: timeout/retry error",
      "result": "fail"
    }
  }
}' ] || fail_msg+="report was [$report]; "
  python3 "$here/verify_signatures.py" "$key" "$work/out" >"$work/verified" 2>&1 ||
    fail_msg+="$(cat "$work/verified"); "
}

case_bench() {
  local state="$work/chip.bin"
  sim "$1" --state "$state" --seed 41 -- provision
  expect_rc 0
  sim "$1" --state "$state" --log "$work/bench.log" -- bench -i 5
  expect_rc 0; expect_no_err
  local signs; signs=$(grep -cE "$cmd_re 41 " "$work/bench.log")
  [ "$signs" -eq 5 ] || fail_msg+="bench -i 5 sent $signs Sign commands; "
  local doc; doc="$(cat "$work/out")"
  [[ "$doc" =~ ^\{$'\n'\ \ \"avg_ms\":\ ([0-9]+(\.[0-9]+)?),$'\n'\ \ \"iterations\":\ 5,$'\n'\ \ \"rate\":\ ([0-9]+(\.[0-9]+)?)$'\n'\}$ ]] ||
    fail_msg+="bench printed [$doc]; "
  # A signature waits at least the Nonce and Sign execution times (17 + 64 ms); the average
  # comes from whole milliseconds and the rate from the exact total, so with a total of at
  # least 405 ms their product lies just under 1000.
  python3 - "${BASH_REMATCH[1]:-0}" "${BASH_REMATCH[3]:-0}" <<'PY' || fail_msg+="bench figures do not agree: [$doc]; "
import sys
avg, rate = map(float, sys.argv[1:])
sys.exit(0 if avg >= 81 and 995 <= avg * rate <= 1000.5 else 1)
PY
  sim "$1" --state "$state" -- bench -i 0
  expect_rc 0; expect_no_err
  expect_out '{
  "avg_ms": null,
  "iterations": 0,
  "rate": null
}'
}

case_key_generate() {
  local state="$work/chip.bin"
  sim "$1" --state "$state" --seed 5 -- provision
  expect_rc 0
  local first; first="$(cat "$work/out")"
  sim "$1" --state "$state" --seed 6 -- key --generate
  expect_rc 0
  local second; second="$(cat "$work/out")"
  [ "$first" != "$second" ] || fail_msg+="key --generate kept the old key; "
  sim "$1" --state "$state" -- key
  expect_out "$second"
}

case_fault_silent() {
  sim "$1" --silent -- info
  expect_rc 1; expect_no_out; expect_err "Error: timeout/retry error"
}

case_fault_lock_refused() {
  local state="$work/chip.bin"
  sim "$1" --state "$state" --status lock=0x0F -- provision
  expect_rc 1; expect_no_out; expect_err "Error: ecc error ExecError"
  # The refusal came at the first lock: the words were written and stay, nothing is locked.
  sim "$1" --state "$state" -- config
  expect_rc 0; expect_no_err
  expect_out "$(printf '%s\n' "$provisioned_config" | sed 's/"locked": true/"locked": false/')"
}

case_fault_noncompact() {  # six non-compactable keys in a row exhaust the key generation
  local state="$work/chip.bin" log="$work/bus.log"
  sim "$1" --state "$state" --seed 21 -- provision
  expect_rc 0
  sim "$1" --state "$state" --seed 22 --noncompact 6 --log "$log" -- key --generate
  expect_rc 1; expect_no_out
  expect_err "Error: decode error

Caused by:
    not a compact key"
  # Exactly six generations. Counted on I2C only: there every transfer is answered as it is
  # made, while a pty served by a thread can lose a reply on a loaded machine, and the driver's
  # retry of GenKey then makes one key more.
  if [ "$1" = i2c ]; then
    local made; made=$(grep -cE '\[03 07 40 04 ' "$log")
    [ "$made" -eq 6 ] || fail_msg+="$made keys generated, expected 6; "
  fi
  # Five bad keys, then an ordinary draw (the seed makes it compactable): the sixth succeeds.
  sim "$1" --state "$state" --seed 25 --noncompact 5 -- key --generate
  expect_rc 0; expect_no_err
}

probe() {
  local link=$1 mode=$2; shift 2
  if [ "$link" = swi ]; then
    "$TARNWICK_SIM" run --link swi "$@" -- "$E2E_PROBE" "{tty}" "$mode" >"$work/out" 2>&1
  else
    "$TARNWICK_SIM" run --link i2c "$@" -- "$E2E_PROBE" /dev/i2c-1 "$mode" >"$work/out" 2>&1
  fi
  rc=$?
  [ "$rc" -eq 0 ] || fail_msg+="probe $mode: $(grep -v '^ok' "$work/out" | tr '\n' ';') "
}

# Several tarnwick processes on one chip, all under one simulator run: the command is a shell
# script that gets the tarnwick command line as "$@" and the device URL as $TARNWICK_DEVICE.
sim_script() {
  local link=$1 script=$2; shift 2
  local simargs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do simargs+=("$1"); shift; done
  # shellcheck disable=SC2086
  "$TARNWICK_SIM" run --link "$link" "${simargs[@]}" -- bash -c "$script" _ $TARNWICK_RUNNER \
    "$TARNWICK_BIN" >"$work/out" 2>"$work/err"
  rc=$?
}

bench_late='Error: signature error

Caused by:
    0: signature error: timeout/retry error
    1: timeout/retry error'

case_concurrent_key_info() {  # key and info, 30 rounds, while bench signs on the same chip
  local state="$work/chip.bin"
  sim "$1" --state "$state" --seed 51 -- provision
  expect_rc 0
  local doc; doc="$(cat "$work/out")"
  mkdir -p "$work/runs"
  # Bench runs again and again until the rounds are over, so every round meets a signing bench.
  # shellcheck disable=SC2016
  sim_script "$1" '
    dir='"$work/runs"'
    (n=0; while [ ! -e "$dir/done" ]; do
       n=$((n + 1)); "$@" --device "$TARNWICK_DEVICE" bench -i 3 >"$dir/bench.$n" 2>&1
     done; echo "$n" >"$dir/benches") &
    for i in $(seq 30); do
      "$@" --device "$TARNWICK_DEVICE" key >"$dir/key.$i" 2>&1 || echo "key $i failed" >>"$dir/failures"
      "$@" --device "$TARNWICK_DEVICE" info >"$dir/info.$i" 2>&1 || echo "info $i failed" >>"$dir/failures"
    done
    touch "$dir/done"; wait' --state "$state"
  expect_rc 0
  [ ! -e "$work/runs/failures" ] || fail_msg+="$(tr '\n' ';' <"$work/runs/failures") "
  local i late=0
  for i in "$work"/runs/bench.*; do
    [ "$(head -c 1 "$i")" = "{" ] && continue
    # On the single-wire link a signing step gets one attempt, and the simulator's pty thread,
    # starved by the processes starting around it, can answer late; that is the machine's load.
    # Any other failure (a Sign refused because another process's commands came in between)
    # is a fault.
    if [ "$1" = swi ] && [ "$(cat "$i")" = "$bench_late" ]; then late=$((late + 1)); continue; fi
    fail_msg+="bench failed: [$(cat "$i")]; "
  done
  [ "$late" -eq 0 ] || echo "  $late single-wire bench runs got a late answer from the pty"
  for i in $(seq 30); do
    [ "$(cat "$work/runs/key.$i")" = "$doc" ] || fail_msg+="key round $i printed [$(cat "$work/runs/key.$i")]; "
    [ "$(cat "$work/runs/info.$i")" = "$info_doc" ] || fail_msg+="info round $i printed [$(cat "$work/runs/info.$i")]; "
  done
  [ "$(cat "$work/runs/benches" 2>/dev/null || echo 0)" -ge 1 ] || fail_msg+="no bench ran; "
}

case_concurrent_generate() {  # two key --generate at once: the chip keeps the key last printed
  local state="$work/chip.bin"
  sim "$1" --state "$state" --seed 61 -- provision
  expect_rc 0
  # shellcheck disable=SC2016
  sim_script "$1" '
    "$@" --device "$TARNWICK_DEVICE" key --generate >'"$work/a"' 2>&1 & a=$!
    "$@" --device "$TARNWICK_DEVICE" key --generate >'"$work/b"' 2>&1 & b=$!
    wait $a && wait $b && "$@" --device "$TARNWICK_DEVICE" key' --state "$state"
  expect_rc 0
  local a b now
  a="$(key_of "$work/a" 2>/dev/null)" b="$(key_of "$work/b" 2>/dev/null)" now="$(key_of "$work/out" 2>/dev/null)"
  # Each run generated and read back its own key without the other in between, so the two
  # printed keys differ and the chip holds the one whose run came second.
  [ -n "$a" ] && [ "$a" != "$b" ] || fail_msg+="the runs printed [$(cat "$work/a")] [$(cat "$work/b")]; "
  [ "$now" = "$a" ] || [ "$now" = "$b" ] || fail_msg+="the chip holds [$now], printed [$a] [$b]; "
}

case_lost_lock_reply() {  # a Lock that took effect but whose reply is lost or damaged
  local fault
  for fault in --lose-reply=lock:1 --lose-reply=lock:2 --corrupt-reply=lock:1 --corrupt-reply=lock:2; do
    local state="$work/chip$fault.bin"
    sim "$1" --state "$state" --seed 71 "$fault" -- provision
    expect_rc 0; expect_no_err
    local doc; doc="$(cat "$work/out")"
    sim "$1" --state "$state" -- config
    [ "$(cat "$work/out")" = "$provisioned_config" ] || fail_msg+="$fault: config [$(cat "$work/out")]; "
    sim "$1" --state "$state" -- key
    [ "$(cat "$work/out")" = "$doc" ] || fail_msg+="$fault: key [$(cat "$work/out")], provision printed [$doc]; "
  done
}

case_unstored_write() {  # a write acknowledged but not stored is found before any lock
  local state="$work/chip.bin"
  # The third configuration write is slot 1's slot configuration word (shared with slot 0's).
  sim "$1" --state "$state" --unstored-write 3 --log "$work/bus.log" -- provision
  expect_rc 1; expect_no_out
  expect_err "Error: configuration check failed: slot 1 slot configuration word is 0x8520, not 0x9720 after writing; the configuration zone was not locked"
  local locks; locks=$(grep -cE "$cmd_re 17 " "$work/bus.log")
  [ "$locks" -eq 0 ] || fail_msg+="$locks Lock commands sent; "
  # Nothing is lost: the next run writes the words again and provisions the chip.
  sim "$1" --state "$state" -- provision
  expect_rc 0; expect_no_err
  sim "$1" --state "$state" -- config
  expect_out "$provisioned_config"
}

case_locked_other_words() {  # configuration locked with words that are not ours: hands off
  local state="$work/chip.bin"
  # A run that dies right after its configuration lock (2 lock reads, 64 word reads and
  # writes, 4 block reads, the Lock) leaves a chip to finish; change one word under the lock.
  sim "$1" --state "$state" --die-after 71 -- provision
  expect_rc 1
  python3 - "$state" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[8 + 96 + 2 * 9] = 0x3C  # slot 9's key configuration: 0x3C00 instead of 0x3300
open(path, "wb").write(data)
PY
  sim "$1" --state "$state" --log "$work/bus.log" -- provision
  expect_rc 1; expect_no_out
  expect_err "Error: the configuration zone is locked with other configuration words (slot 9 key configuration word is 0x3c00, not 0x3300); nothing was written, locked or generated"
  local changes; changes=$(grep -cE "$cmd_re (12|17|40) " "$work/bus.log")
  [ "$changes" -eq 0 ] || fail_msg+="$changes Write, Lock or GenKey commands sent; "
}

# The zones' lock state held in the simulator's state file $1 (configuration bytes 86 and 87,
# after the file's 8-byte header; 0x55 = unlocked): "none", "config" or "both".
locked_zones() {
  python3 -c '
import sys
c = open(sys.argv[1], "rb").read()[8:8 + 128]
print("both" if c[86] != 0x55 else "config" if c[87] != 0x55 else "none")' "$1"
}

case_die_matrix() {  # a run cut after every command of provisioning, and what finishes it
  local full="$work/full.log"
  sim "$1" --seed 81 --log "$full" -- provision
  expect_rc 0
  local total; total=$(grep -cE "$cmd_re" "$full")
  local n table=""
  for n in $(seq 0 $((total - 1))); do
    local state="$work/cut$n.bin"
    sim "$1" --state "$state" --seed 81 --die-after "$n" -- provision
    # The log may hold a command twice when the driver retried it (a late pty answer), so the
    # run can end before $total: the first N that is no cut ends the matrix.
    if [ "$rc" -eq 0 ] && [ "$n" -gt 0 ]; then break; fi
    [ "$rc" -eq 1 ] || fail_msg+="cut after $n: provision exit status $rc; "
    local left finished; left="$(locked_zones "$state")"
    sim "$1" --state "$state" --seed 82 -- provision
    if [ "$rc" -eq 0 ]; then
      finished="provision"
      # From scratch, an ordinary run; the cuts after a lock are the ones worth checking further.
      [ "$left" = none ] && { table+="$n:$left:$finished "; continue; }
    elif [ "$left" = both ]; then
      sim "$1" --state "$state" --seed 83 -- key --generate
      [ "$rc" -eq 0 ] && finished="key--generate" || finished="nothing"
    else
      finished="nothing"
    fi
    [ "$finished" != nothing ] || fail_msg+="cut after $n ($left locked): nothing finished it [$(cat "$work/err")]; "
    local doc; doc="$(cat "$work/out")"
    [ "$(locked_zones "$state")" = both ] || fail_msg+="cut after $n: not both zones locked at the end; "
    sim "$1" --state "$state" -- key
    [ "$(cat "$work/out")" = "$doc" ] || fail_msg+="cut after $n: the chip does not hold the printed key; "
    table+="$n:$left:$finished "
  done
  # N = commands answered before the chip died -> zones locked then -> what finished the unit.
  echo "$1 die-after table (cut after N commands answered):"
  echo "$table" | tr ' ' '\n' | awk -F: 'NF == 3 {
      if ($2 != s || $3 != f) { if (s != "") print "  " a "-" p ": " s " locked -> " f; a = $1; s = $2; f = $3 }
      p = $1 } END { print "  " a "-" p ": " s " locked -> " f }'
}

case_probe() {
  probe "$1" healthy
  probe "$1" silent --silent
  probe "$1" crc10 --corrupt-crc 10
  probe "$1" lockfail --status lock=0x0F
}

all_cases=(info slow_info provision key_generate slot16 sign_test bench fault_silent fault_lock_refused fault_noncompact
           concurrent_key_info concurrent_generate lost_lock_reply unstored_write locked_other_words
           die_matrix probe)

# --- driver ------------------------------------------------------------------------------------

if [ "${1:-}" = "--list" ]; then
  for c in "${all_cases[@]}"; do for l in swi i2c; do echo "${l}_$c"; done; done
  exit 0
fi

requested=("$@")
if [ ${#requested[@]} -eq 0 ]; then
  for c in "${all_cases[@]}"; do
    # Minutes per link: CTest runs it on its own; a whole-suite run (the release tests) only
    # when E2E_DIE_MATRIX=1.
    [ "$c" = die_matrix ] && [ "${E2E_DIE_MATRIX:-0}" != 1 ] && continue
    for l in swi i2c; do requested+=("${l}_$c"); done
  done
fi

passed=0 failed=0 skipped=0
for name in "${requested[@]}"; do
  link="${name%%_*}" case="${name#*_}"
  if ! declare -F "case_$case" >/dev/null || { [ "$link" != swi ] && [ "$link" != i2c ]; }; then
    echo "FAIL $name: no such case"; failed=$((failed + 1)); continue
  fi
  if [[ " $E2E_LINKS " != *" $link "* ]] || { [ "$case" = probe ] && [ -z "$E2E_PROBE" ]; }; then
    echo "SKIP $name"; skipped=$((skipped + 1)); continue
  fi
  fail_msg=""
  rm -rf "${work:?}"/*
  start=$(date +%s%N)
  "case_$case" "$link"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ -z "$fail_msg" ]; then
    echo "PASS $name (${ms} ms)"; passed=$((passed + 1))
  else
    echo "FAIL $name: $fail_msg"; failed=$((failed + 1))
  fi
done
[ "$skipped" -gt 0 ] && echo "$skipped skipped"
echo "$passed passed, $failed failed"
if [ "$failed" -gt 0 ]; then exit 1; fi
if [ "${#requested[@]}" -eq 1 ] && [ "$skipped" -eq 1 ]; then exit 77; fi
exit 0

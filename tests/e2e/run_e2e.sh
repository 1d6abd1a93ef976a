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

all_cases=(info slow_info provision key_generate slot16 sign_test bench slow_genkey_sign slowest_genkey
  fault_silent fault_no_reply fault_lock_refused fault_noncompact bad_address closed_stdout probe
  verbose_provision verbose_missing_device verbose_wrong_node verbose_silent
  concurrent_key_info concurrent_generate lost_lock_reply unstored_write locked_other_words
  chip_priority die_matrix0 die_matrix1 die_matrix2 die_matrix3 slot_above_15)
# Cases of the single-wire link alone (tarnwick-sim serves only that link).
swi_cases=(serve_bench_info)

# Listing needs no executable: CMake asks for the case names before anything is built.
if [ "${1:-}" = "--list" ]; then
  for c in "${all_cases[@]}"; do for l in swi i2c; do echo "${l}_$c"; done; done
  for c in "${swi_cases[@]}"; do echo "swi_$c"; done
  exit 0
fi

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
  "$TARNWICK_SIM" run --link "$link" "${simargs[@]}" -- "${wrap[@]}" $TARNWICK_RUNNER "$TARNWICK_BIN" \
    "${device[@]}" "$@" >"$work/out" 2>"$work/err"
  rc=$?
}
wrap=()  # a command that tarnwick is run under, e.g. to close one of its descriptors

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

# A slot above 15 names no key on the chip. Every command that uses the slot refuses it before
# anything reaches the chip: on a blank chip, provisioning would otherwise write and lock the
# configuration for good before GenKey refused the slot. Info names no slot and still works.
slot_refused_commands=("provision" "key" "key --generate" "bench -i 1" "test" "config")
case_slot_above_15() {
  local state="$work/chip.bin" log="$work/bus.log" slot command before
  for slot in 16 255; do
    for command in "${slot_refused_commands[@]}"; do
      before=$fail_msg
      rm -f "$log"
      # shellcheck disable=SC2086
      sim "$1" --device-query "?slot=$slot" --state "$state" --log "$log" -- $command
      expect_rc 1; expect_no_out; expect_err "Error: invalid ecc address"
      [ ! -s "$log" ] || fail_msg+="the bus carried [$(head -c 300 "$log")]; "
      [ "$fail_msg" = "$before" ] || fail_msg="$before[slot=$slot $command] ${fail_msg#"$before"}"
    done
  done
  [ "$(locked_zones "$state")" = none ] || fail_msg+="zones locked: $(locked_zones "$state"); "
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
  # A signature waits at least the Nonce and Sign execution times (17 + 64 ms). Both figures
  # must come from one measured total, within what their rounding allows (bench_figures.py).
  python3 "$root/tests/common/bench_figures.py" 5 "${BASH_REMATCH[1]:-0}" "${BASH_REMATCH[3]:-0}" 81 ||
    fail_msg+="bench figures do not agree: [$doc]; "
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

# The chip maker's longest times at the default clock for GenKey and Sign: past the driver's fixed
# waits (59/85 ms and 64/80 ms), so every key and every signature is fetched by polling.
case_slow_genkey_sign() {
  local state="$work/chip.bin" slow=(--time genkey=115ms --time sign=115ms)
  sim "$1" --state "$state" --seed 51 "${slow[@]}" -- provision
  expect_rc 0; expect_no_err
  sim "$1" --state "$state" --seed 53 "${slow[@]}" -- key --generate
  expect_rc 0; expect_no_err
  local key; key="$(key_of "$work/out")"
  sim "$1" --state "$state" "${slow[@]}" -- bench -i 3
  expect_rc 0; expect_no_err
  [[ "$(cat "$work/out")" =~ \"avg_ms\":\ ([0-9]+(\.[0-9]+)?),$'\n'\ \ \"iterations\":\ 3, ]] ||
    fail_msg+="bench printed [$(cat "$work/out")]; "
  # No signature can be faster than the chip's 115 ms.
  python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) >= 115 else 1)' "${BASH_REMATCH[1]:-0}" ||
    fail_msg+="bench average below the chip's Sign time; "
  # The chip answers the key read and one signature (Random, Nonce, Sign), then falls silent.
  sim "$1" --state "$state" "${slow[@]}" --die-after 4 -- test
  expect_rc 0; expect_no_err
  local signatures; signatures=$(grep -c '^\[' "$work/out")
  [ "$signatures" -eq 1 ] || fail_msg+="test printed $signatures signatures, expected 1; "
  python3 "$here/verify_signatures.py" "$key" "$work/out" >"$work/verified" 2>&1 ||
    fail_msg+="$(cat "$work/verified"); "
}

case_slowest_genkey() {  # GenKey at the slowest clock setting, the longest any command takes
  local state="$work/chip.bin"
  sim "$1" --state "$state" --seed 61 -- provision
  expect_rc 0
  local first; first="$(cat "$work/out")"
  sim "$1" --state "$state" --seed 62 --time genkey=653ms --log "$work/bus.log" -- key --generate
  expect_rc 0; expect_no_err
  [ "$(cat "$work/out")" != "$first" ] || fail_msg+="key --generate kept the old key; "
  # One GenKey, waited for rather than repeated. Counted on I2C only, where every transfer is
  # answered as it is made (see case_fault_noncompact).
  if [ "$1" = i2c ]; then
    local made; made=$(grep -cE "$cmd_re 40 04 " "$work/bus.log")
    [ "$made" -eq 1 ] || fail_msg+="$made GenKey commands for one key; "
  fi
}

# The chip takes every command and never answers: each of the 10 attempts of Info polls for the
# reply until Info's longest time (5 ms) plus the 50 ms margin. 10 x 55 ms is the floor; the
# ceiling leaves room for process start-up on a loaded machine.
case_fault_no_reply() {
  local start end
  start=$(date +%s%N)
  sim "$1" --drop 1000 -- info
  end=$(date +%s%N)
  expect_rc 1; expect_no_out; expect_err "Error: timeout/retry error"
  local ms=$(( (end - start) / 1000000 ))
  # At least the waits of every attempt; the upper bound only tells giving up from hanging, since
  # a loaded machine stretches every wait (5.3 s was seen under the sanitizers at load 15).
  [ "$ms" -ge 550 ] && [ "$ms" -le 60000 ] || fail_msg+="the error came after $ms ms; "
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

case_bad_address() {  # refused before the bus is opened: nothing at all happens on it
  local log="$work/bus.log"
  sim "$1" --device-query ":0x35" --log "$log" -- info
  expect_rc 1; expect_no_out
  expect_err "error: Invalid value for '--device <device>': invalid bus address \"0x35\": hexadecimal 0x35 is decimal 53; write 53"
  [ ! -s "$log" ] || fail_msg+="bus touched: [$(head -c 300 "$log")]; "
  sim "$1" --device-query ":192" --log "$log" -- key --generate
  expect_rc 1; expect_no_out
  expect_err "error: Invalid value for '--device <device>': invalid bus address \"192\": 192 is the 8-bit form of the 7-bit address 96; write 96"
  [ ! -s "$log" ] || fail_msg+="bus touched: [$(head -c 300 "$log")]; "
  # The address written as it should be reaches the chip, and the log shows it.
  sim "$1" --device-query ":96" --log "$log" -- info
  expect_rc 0; expect_out "$info_doc"
  [ -s "$log" ] || fail_msg+="no bus log for a good address; "
}

case_closed_stdout() {  # the chip link must not take the closed descriptor 1 and get the JSON
  local state="$work/chip.bin"
  sim "$1" --state "$state" --seed 7 -- provision
  expect_rc 0
  wrap=(sh -c 'exec "$@" >&-' sh)
  sim "$1" --state "$state" -- key
  expect_rc 1; expect_err "Error: Bad file descriptor"
  sim "$1" --state "$state" -- info
  expect_rc 1; expect_err "Error: Bad file descriptor"
  wrap=()
  sim "$1" --state "$state" -- info
  expect_rc 0; expect_out "$info_doc"; expect_no_err
}

# The simulated chip answers at real-time priority where the system allows it, so that a loaded
# machine cannot starve it past a command's time limit; the command it serves must never inherit
# that priority.
case_chip_priority() {
  local may_rt=0
  chrt -f 1 true 2>/dev/null && may_rt=1
  # shellcheck disable=SC2016
  wrap=(sh -c 'cut -d" " -f41 /proc/$$/stat >"$0.command"
    cat /proc/$PPID/task/*/stat | cut -d" " -f41 | sort -u | tr "\n" " " >"$0.chip"
    exec "$@"' "$work/policy")
  sim "$1" -- info
  wrap=()
  expect_rc 0; expect_out "$info_doc"
  [ "$(cat "$work/policy.command")" = 0 ] ||
    fail_msg+="the command runs under scheduling policy $(cat "$work/policy.command"), not the normal 0; "
  if [ "$may_rt" = 1 ]; then
    [ "$(cat "$work/policy.chip")" = "1 " ] ||
      fail_msg+="the simulator's threads run under policies [$(cat "$work/policy.chip")], not FIFO (1) alone; "
  fi
}

# --- the trace (--verbose) ---------------------------------------------------------------------

trace_line_re='^[0-9]+\.[0-9]{3} ms (tarnwick|sys|link|ecc|device|provision|keyfile) '
key_doc_re='^\{'$'\n''  "key": "[1-9A-HJ-NP-Za-km-z]+",'$'\n''  "name": "[a-z]+-[a-z]+-[a-z]+"'$'\n''\}$'

expect_err_has() {  # a fixed string somewhere in standard error
  grep -qF -- "$1" "$work/err" || fail_msg+="stderr lacks [$1]; "
}

expect_only_trace_then() {  # every line of stderr is a trace line, except the last N
  local extra=$1
  local bad; bad=$(head -n "-$extra" "$work/err" | grep -cvE "$trace_line_re")
  [ "$bad" -eq 0 ] || fail_msg+="$bad stderr lines are not trace lines: [$(head -n "-$extra" "$work/err" | grep -vE "$trace_line_re" | head -n 3)]; "
}

# The command packets, in order, as the simulator received them and as the trace says they went
# out (one "attempt" line per sending).
sim_packets() {
  sed -nE -e 's/.* i2c rdwr 1 msg: w [0-9a-f]{2} \[03 ([0-9a-f ]+)\].*/\1/p' \
    -e 's/.* swi command ([0-9a-f ]*[0-9a-f]).*/\1/p' "$1"
}
trace_packets() { sed -nE 's/^[0-9.]+ ms ecc [A-Za-z]+ attempt [0-9]+\/[0-9]+: \[([0-9a-f ]+)\].*/\1/p' "$1"; }

case_verbose_provision() {
  sim "$1" --seed 11 -- provision
  expect_rc 0; expect_no_err
  local quiet; quiet="$(cat "$work/out")"
  [[ "$quiet" =~ $key_doc_re ]] || fail_msg+="provision printed [$quiet]; "
  sim "$1" --seed 11 --log "$work/bus.log" -- --verbose provision
  expect_rc 0; expect_only_trace_then 0
  local traced; traced="$(cat "$work/out")"
  [[ "$traced" =~ $key_doc_re ]] || fail_msg+="provision --verbose printed [$traced]; "
  # Over I2C the simulator answers every transfer as it is made, so the same seed gives the same key.
  if [ "$1" = i2c ] && [ "$traced" != "$quiet" ]; then fail_msg+="--verbose changed the key document; "; fi
  cp "$work/err" "$work/trace"
  local sent received
  sent="$(sim_packets "$work/bus.log")"; received="$(trace_packets "$work/trace")"
  [ -n "$sent" ] && [ "$sent" = "$received" ] ||
    fail_msg+="packets differ: bus log [$(head -c 300 <<<"$sent")...] trace [$(head -c 300 <<<"$received")...]; "
  if [ "$1" = i2c ]; then
    # Each transfer of the simulator's bus log, in the same words, in the trace's I2C_RDWR lines.
    local bus_side trace_side
    bus_side="$(sed -nE 's/.* i2c rdwr (1 msg: .*) -> .*/\1/p' "$work/bus.log")"
    trace_side="$(sed -nE 's/.* sys ioctl fd [0-9]+ I2C_RDWR (1 msg: .*) -> .*/\1/p' "$work/trace")"
    [ "$bus_side" = "$trace_side" ] || fail_msg+="I2C transfers in the trace differ from the bus log; "
  fi
  local step
  for step in "provision slot 0 slot config 0x9720 written" "provision slot 15 key config" \
    "provision config zone locked" "provision data zone locked" \
    "provision key generation attempt 1/6 in slot 0"; do
    grep -qF " ms $step" "$work/trace" || fail_msg+="trace lacks [$step]; "
  done
  # Info's own packet, in the trace's hex style.
  sim "$1" -- --verbose info
  expect_rc 0; expect_out "$info_doc"; expect_only_trace_then 0
  expect_err_has "ecc Info attempt 1/10: [07 30 00 00 00 03 5d], wait "
  sim "$1" -- info
  expect_rc 0; expect_out "$info_doc"; expect_no_err
}

case_verbose_missing_device() {
  local url path chain
  if [ "$1" = i2c ]; then
    url=ecc://i2c-77 path=/dev/i2c-77 chain="io error"
    local open="sys open /dev/i2c-77 O_RDWR -> ENOENT (No such file or directory)"
  else
    url=ecc://ttyNOSUCH77 path=/dev/ttyNOSUCH77 chain="serial port error"
    local open="sys open /dev/ttyNOSUCH77 O_RDWR|O_NOCTTY|O_NONBLOCK -> ENOENT (No such file or directory)"
  fi
  $TARNWICK_RUNNER "$TARNWICK_BIN" --device "$url" info >"$work/out" 2>"$work/err"; rc=$?
  expect_rc 1; expect_no_out
  expect_err "error: Invalid value for '--device <device>': ecc608 error"
  $TARNWICK_RUNNER "$TARNWICK_BIN" --device "$url" --verbose info >"$work/out" 2>"$work/err"; rc=$?
  expect_rc 1; expect_no_out; expect_only_trace_then 5
  expect_err_has "$open"
  expect_err_has "device cannot open $path: ecc608 error"
  grep -qE "$trace_line_re"'I2C buses present: ' "$work/err" || fail_msg+="no list of I2C buses; "
  grep -qE "$trace_line_re"'serial ports present: ' "$work/err" || fail_msg+="no list of serial ports; "
  [ "$(tail -n 5 "$work/err")" = "error: Invalid value for '--device <device>': ecc608 error

Caused by:
    0: $chain
    1: No such file or directory" ] || fail_msg+="error report was [$(tail -n 5 "$work/err")]; "
}

case_verbose_wrong_node() {
  if [ "$1" = swi ]; then
    # Neither a serial port nor an I2C bus: the trace says why the device was refused.
    $TARNWICK_RUNNER "$TARNWICK_BIN" --device ecc://null --verbose info >"$work/out" 2>"$work/err"; rc=$?
    expect_rc 1; expect_no_out; expect_only_trace_then 4
    expect_err_has "link /dev/null is neither /dev/tty... (single-wire) nor /dev/i2c... (I2C)"
    [ "$(tail -n 4 "$work/err")" = "error: Invalid value for '--device <device>': ecc608 error

Caused by:
    invalid ecc address" ] || fail_msg+="error report was [$(tail -n 4 "$work/err")]; "
    return
  fi
  # /dev/i2c-1 exists but is a plain file: the kernel refuses the adapter's ioctls.
  sim i2c --not-adapter -- info
  expect_rc 1; expect_no_out
  expect_err "error: Invalid value for '--device <device>': ecc608 error"
  sim i2c --not-adapter -- --verbose info
  expect_rc 1; expect_no_out; expect_only_trace_then 5
  grep -qE "$trace_line_re"'ioctl fd [0-9]+ I2C_SLAVE_FORCE 0x60 \(96\) -> ENOTTY \(Inappropriate ioctl for device\)$' "$work/err" ||
    fail_msg+="no failing I2C_SLAVE_FORCE in the trace; "
  [ "$(tail -n 5 "$work/err")" = "error: Invalid value for '--device <device>': ecc608 error

Caused by:
    0: io error
    1: Inappropriate ioctl for device" ] || fail_msg+="error report was [$(tail -n 5 "$work/err")]; "
}

case_verbose_silent() {
  sim "$1" --silent -- --verbose info
  expect_rc 1; expect_no_out; expect_only_trace_then 1
  [ "$(tail -n 1 "$work/err")" = "Error: timeout/retry error" ] || fail_msg+="last line [$(tail -n 1 "$work/err")]; "
  local reason='no usable reply'
  [ "$1" = i2c ] && reason='no acknowledge \(ENXIO\)'
  local seen
  seen="$(sed -nE "s/^[0-9.]+ ms ecc Info attempt ([0-9]+)\/10 failed: $reason; .*/\1/p" "$work/err" | tr '\n' ' ')"
  [ "$seen" = "1 2 3 4 5 6 7 8 9 10 " ] || fail_msg+="failed attempts seen: [$seen]; "
  grep -qE "$trace_line_re"'Info attempt 10/10 failed: .*; giving up$' "$work/err" || fail_msg+="no final attempt line; "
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
  local i
  for i in "$work"/runs/bench.*; do
    # Every bench must succeed: a Sign refused because another process's commands came in
    # between would show here, and so would a late answer that the driver failed to wait for.
    [ "$(head -c 1 "$i")" = "{" ] || fail_msg+="bench failed: [$(cat "$i")]; "
  done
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
    wait $a && wait $b && "$@" --device "$TARNWICK_DEVICE" key' --state "$state" --seed 67
  expect_rc 0
  local a b now
  a="$(key_of "$work/a" 2>/dev/null)" b="$(key_of "$work/b" 2>/dev/null)" now="$(key_of "$work/out" 2>/dev/null)"
  # Seed 67 makes the chip's first two keys compactable, whichever run draws which: without a
  # seed, one run in 64 exhausts its six attempts on keys that cannot be printed compactly.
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
  # Nothing is lost: the next run writes the words again and provisions the chip (seed 3 makes
  # the first key compactable: without a seed one chip in 64 exhausts the six attempts).
  sim "$1" --state "$state" --seed 3 -- provision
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

# A run cut after every command of provisioning, and what finishes it. The cuts are dealt out
# to four parts (N modulo 4) that run as separate cases, side by side: most of a cut's time is
# the driver waiting out a dead chip.
case_die_matrix0() { die_matrix "$1" 0; }
case_die_matrix1() { die_matrix "$1" 1; }
case_die_matrix2() { die_matrix "$1" 2; }
case_die_matrix3() { die_matrix "$1" 3; }

die_matrix() {  # LINK PART
  local full="$work/full.log"
  sim "$1" --seed 81 --log "$full" -- provision
  expect_rc 0
  local total; total=$(grep -cE "$cmd_re" "$full")
  local n table=""
  for n in $(seq "$2" 4 $((total - 1))); do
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
  echo "$1 die-after table, part $2 (cut after N commands answered, N = $2 modulo 4):"
  echo "$table" | tr ' ' '\n' | awk -F: 'NF == 3 {
      if ($2 != s || $3 != f) { if (s != "") print "  " a "-" p ": " s " locked -> " f; a = $1; s = $2; f = $3 }
      p = $1 } END { print "  " a "-" p ": " s " locked -> " f }'
}

# The chip served by "tarnwick-sim serve", as an operator runs it: a pseudo-terminal with nothing
# between the chip and the processes that take turns on it. A bench signs while info runs again
# and again; every process leaves the chip with the sleep flag, so each one's wake byte must reach
# the chip, although the pty may still hold it when the host clears its queues.
# E2E_SERVE_ROUNDS sets the number of rounds (default 6).
case_serve_bench_info() {
  local state="$work/chip.bin" rounds="${E2E_SERVE_ROUNDS:-6}"
  sim "$1" --state "$state" --seed 91 -- provision
  expect_rc 0
  "$TARNWICK_SIM" serve --state "$state" >"$work/url" 2>"$work/serve.err" &
  local server=$! url="" i round bench
  for i in $(seq 200); do
    url="$(head -n 1 "$work/url")"
    [ -n "$url" ] && break
    sleep 0.05
  done
  if [ -z "$url" ]; then
    fail_msg+="serve printed no device URL: [$(cat "$work/serve.err")]; "
  else
    for round in $(seq "$rounds"); do
      $TARNWICK_RUNNER "$TARNWICK_BIN" --device "$url" bench -i 20 >"$work/bench" 2>&1 &
      bench=$!
      for i in $(seq 12); do
        $TARNWICK_RUNNER "$TARNWICK_BIN" --device "$url" info >"$work/info" 2>&1
        [ "$(cat "$work/info")" = "$info_doc" ] ||
          fail_msg+="round $round info $i: [$(cat "$work/info")]; "
      done
      wait "$bench" || fail_msg+="round $round bench: [$(cat "$work/bench")]; "
      [ "$(head -c 1 "$work/bench")" = "{" ] || fail_msg+="round $round bench printed [$(cat "$work/bench")]; "
    done
  fi
  kill -TERM "$server"
  wait "$server" || fail_msg+="serve ended with status $?: [$(cat "$work/serve.err")]; "
}

case_probe() {
  probe "$1" healthy
  probe "$1" silent --silent
  probe "$1" crc10 --corrupt-crc 10
  probe "$1" lockfail --status lock=0x0F
}


# --- driver ------------------------------------------------------------------------------------

requested=("$@")
if [ ${#requested[@]} -eq 0 ]; then
  for c in "${all_cases[@]}"; do
    # Minutes per link: CTest runs it on its own; a whole-suite run (the release tests) only
    # when E2E_DIE_MATRIX=1.
    [[ "$c" = die_matrix* ]] && [ "${E2E_DIE_MATRIX:-0}" != 1 ] && continue
    for l in swi i2c; do requested+=("${l}_$c"); done
  done
  for c in "${swi_cases[@]}"; do requested+=("swi_$c"); done
fi

passed=0 failed=0 skipped=0
for name in "${requested[@]}"; do
  link="${name%%_*}" case="${name#*_}"
  if ! declare -F "case_$case" >/dev/null || { [ "$link" != swi ] && [ "$link" != i2c ]; } ||
    { [ "$link" != swi ] && [[ " ${swi_cases[*]} " = *" $case "* ]]; }; then
    echo "FAIL $name: no such case"; failed=$((failed + 1)); continue
  fi
  if [[ " $E2E_LINKS " != *" $link "* ]] || { [ "$case" = probe ] && [ -z "$E2E_PROBE" ]; }; then
    echo "SKIP $name"; skipped=$((skipped + 1)); continue
  fi
  fail_msg=""
  wrap=()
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

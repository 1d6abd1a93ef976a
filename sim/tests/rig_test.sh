#!/usr/bin/env bash
# The tarnwick-sim tool as an operator runs it: state files, device placeholders, pty links and
# the limits of the I2C supervisor.
#
# Usage: sim/tests/rig_test.sh CASE...     --list: print the case names
# Environment: TARNWICK_SIM (the tool), TARNWICK_BIN (tarnwick; cases that need it are skipped
# without it). Exit status 0 when every case passed; 77 when the one case asked for was skipped.
set -uo pipefail

cases=(state_in_use i2c_placeholders stale_link unreadable_command)
if [ "${1:-}" = "--list" ]; then printf '%s\n' "${cases[@]}"; exit 0; fi

SIM="${TARNWICK_SIM:?set TARNWICK_SIM to the tarnwick-sim executable}"
TARNWICK_BIN="${TARNWICK_BIN:-}"
work="$(mktemp -d)"
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ]; then kill -TERM "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail_msg=""
skip=0

# run SIM-ARGS...: one tool run; leaves $work/out, $work/err and $rc.
run() { "$SIM" "$@" >"$work/out" 2>"$work/err"; rc=$?; }

# Starts `serve` with the given options and waits for the device URL it prints.
start_serve() {
  "$SIM" serve "$@" >"$work/serve.out" 2>"$work/serve.err" &
  serve_pid=$!
  local i
  for i in $(seq 100); do
    [ -s "$work/serve.out" ] && return 0
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail_msg+="serve printed no device URL: [$(cat "$work/serve.err")]; "
  return 1
}

stop_serve() {
  kill -TERM "$serve_pid"; wait "$serve_pid"; serve_pid=""
}

# A second simulator on a state file in use must not become a second chip.
case_state_in_use() {
  local state="$work/chip.bin"
  start_serve --state "$state" || return
  local expected="tarnwick-sim: error: state file $state is in use by another simulator (pid $serve_pid)"
  for link in i2c swi; do
    run run --link "$link" --state "$state" -- true
    [ "$rc" -eq 125 ] || fail_msg+="$link run on a state file in use: exit status $rc; "
    [ "$(cat "$work/err")" = "$expected" ] || fail_msg+="$link run said [$(cat "$work/err")]; "
  done
  run serve --state "$state"
  [ "$rc" -eq 125 ] && [ "$(cat "$work/err")" = "$expected" ] ||
    fail_msg+="second serve: exit status $rc, said [$(cat "$work/err")]; "
  stop_serve
  [ ! -e "$state.lock" ] || fail_msg+="the lock file outlived its simulator; "
  run run --link i2c --state "$state" -- true
  [ "$rc" -eq 0 ] || fail_msg+="the state file stayed taken after serve ended: [$(cat "$work/err")]; "
}

# {device} and {tty} name the I2C adapter as they name the pty on the single-wire link.
case_i2c_placeholders() {
  # shellcheck disable=SC2016
  run run --link i2c --bus 3 -- sh -c 'printf "%s|%s|%s\n" "$1" "$2" "$TARNWICK_DEVICE"' _ \
    "url={device}" "{tty}{tty}"
  [ "$rc" -eq 0 ] && [ "$(cat "$work/out")" = "url=ecc://i2c-3|/dev/i2c-3/dev/i2c-3|ecc://i2c-3" ] ||
    fail_msg+="placeholders became [$(cat "$work/out")], exit status $rc; "
  if [ -n "$TARNWICK_BIN" ]; then
    run run --link i2c --bus 3 -- "$TARNWICK_BIN" --device "{device}" info
    [ "$rc" -eq 0 ] && grep -q '"serial": "0123456789abcdefee"' "$work/out" ||
      fail_msg+="tarnwick on {device} got [$(cat "$work/out" "$work/err")]; "
  fi
}

# A killed simulator's link is removed by the next one; a running one's is not.
case_stale_link() {
  local dead live pid_max
  pid_max=$(cat /proc/sys/kernel/pid_max)
  dead="/dev/ttySIM$pid_max"   # pids stay below pid_max: no process has this one
  live="/dev/ttySIM$$"         # this script's own
  if ! ln -s /dev/null "$dead" 2>/dev/null || ! ln -s /dev/null "$live" 2>/dev/null; then
    rm -f "$dead" "$live"
    skip=1; return
  fi
  start_serve
  local url; url="$(cat "$work/serve.out")"
  [ ! -L "$dead" ] || fail_msg+="the dead simulator's link is still there; "
  [ -L "$live" ] || fail_msg+="a running process's link was removed; "
  grep -qF "tarnwick-sim: removed $dead, left by a simulator that is no longer running" "$work/serve.err" ||
    fail_msg+="serve did not say what it removed: [$(cat "$work/serve.err")]; "
  [ -L "/dev/${url#ecc://}" ] || fail_msg+="serve's own link ${url} is missing; "
  stop_serve
  rm -f "$dead" "$live"
}

# Run as a user that may not read the memory of a not-dumpable process, the I2C supervisor cannot
# see what tarnwick opens; it must stop it rather than let it reach a real /dev/i2c-1.
case_unreadable_command() {
  [ -n "$TARNWICK_BIN" ] || { skip=1; return; }
  local as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null || { skip=1; return; }
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  (cd / && "${as_user[@]}" "$SIM" run --link i2c -- "$TARNWICK_BIN" info) >"$work/out" 2>"$work/err"
  rc=$?
  [ "$rc" -eq 125 ] || fail_msg+="exit status $rc, expected 125; "
  [ ! -s "$work/out" ] || fail_msg+="the command printed [$(cat "$work/out")]; "
  grep -qE '^tarnwick-sim: error: cannot read the memory of process [0-9]+, which made itself not dumpable, to see which file it opens \(that takes root\); it was stopped rather than let through to a real /dev/i2c-1: run tarnwick-sim as root$' "$work/err" ||
    fail_msg+="stderr was [$(cat "$work/err")]; "
}

failed=0 skipped=0
for name in "$@"; do
  if ! declare -F "case_$name" >/dev/null; then echo "FAIL $name: no such case"; failed=1; continue; fi
  fail_msg="" skip=0
  "case_$name"
  if [ "$skip" -eq 1 ]; then echo "SKIP $name"; skipped=$((skipped + 1))
  elif [ -n "$fail_msg" ]; then echo "FAIL $name: $fail_msg"; failed=1
  else echo "PASS $name"; fi
done
[ "$failed" -eq 0 ] || exit 1
if [ "$#" -eq 1 ] && [ "$skipped" -eq 1 ]; then exit 77; fi
exit 0

#!/usr/bin/env bash
# The main job of tarnwick, end to end: set up, build, then provision a gateway's secure element
# and show what the other commands report about it. The chip is tarnwick-sim's simulated ECC608,
# a blank one made for this run in a temporary directory; tarnwick reaches it over I2C exactly as
# it reaches the real chip on a gateway (its default device ecc://i2c-1), so every command below
# is the one an operator types there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarnwick tarnwick-sim

tarnwick="$root/build/default/src/tarnwick"
sim="$root/build/default/sim/tarnwick-sim"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chip="$work/chip.bin"  # the simulated chip's EEPROM: configuration, locks, slot keys

# Each command runs under its own 'tarnwick-sim run', which shows it /dev/i2c-1 with the chip
# (loaded from and saved to $chip) and ends with it: nothing stays running or linked under /dev.
run() {
  local label=$1; shift
  echo "== $label"
  echo "\$ tarnwick $*"
  "$sim" run --link i2c --state "$chip" -- "$tarnwick" "$@"
  echo
}

echo "A blank simulated ECC608 on /dev/i2c-1 (state in $chip)."
echo
run "Provision: configure all 16 slots, lock the configuration, make the key in slot 0, lock the data zone" provision
run "Key: the public key in slot 0 and its name (the same as provisioned)" key
run "Config: slot 0's key and slot configuration words, and the zone locks" config
run "Info: the chip's revision and serial number" info

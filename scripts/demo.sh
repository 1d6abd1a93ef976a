#!/usr/bin/env bash
# The main job of tarnwick, end to end: set up, build, then provision a gateway key held in a key
# file (standing in for the secure element) in a fresh temporary directory and show what the
# other commands report about it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarnwick

tarnwick=build/default/src/tarnwick
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
device="$work/gateway.key"

run() {
  echo "\$ tarnwick --device $device $*"
  "$tarnwick" --device "$device" "$@"
  echo
}

run provision
run key
run info
run config
echo "key file: $(stat -c '%A %s bytes' "$device")"

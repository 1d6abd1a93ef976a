#!/usr/bin/env bash
# Builds tarnwick and runs every test.
#   scripts/test.sh             normal build
#   scripts/test.sh --sanitize  the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

preset=default
if [ "${1:-}" = "--sanitize" ]; then preset=sanitize; fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"

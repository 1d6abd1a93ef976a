#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the product's sources: every library and the
# front end, not tests, fuzz targets, benchmarks or the simulator. Any finding fails the run.
#   scripts/tidy.sh [FILE...]    default: every product source file
#   TIDY_JOBS=N                  files checked at once (default: every core); one file costs
#                                15-60 s of CPU, so a shared machine wants fewer
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The compile commands of the normal build; configuring is enough, nothing is compiled.
cmake --preset default >/dev/null

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' |
    grep -E '^(src|keys|animal_name|secure_element|tpm|trace|error_kind|hex)/' |
    grep -vE '/(tests|fuzz)/')
fi

printf '%s\n' "${files[@]}" |
  xargs -P "${TIDY_JOBS:-$(nproc)}" -n 1 clang-tidy-19 -p build/default --quiet 2>/dev/null

#!/usr/bin/env bash
# Builds the shipped artifacts: fully static, stripped `tarnwick` executables for x86-64 and
# aarch64 (cross-built against the private arm64 sysroot) and their .deb packages.
#
#   bash scripts/release.sh [ARCH...]      ARCH: x86_64, aarch64 (default: both)
#
# Output, in build/release/dist/:
#   tarnwick-x86_64, tarnwick-aarch64               the stripped static executables
#   tarnwick_<version>_amd64.deb, ..._arm64.deb     the Debian packages
#   tarnwick.1                                       the man page
#   SHA256SUMS
# Build trees live in build/release/<arch>; the developers' build trees are not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

archs=("$@")
((${#archs[@]})) || archs=(x86_64 aarch64)

bash scripts/setup-release.sh

dist=$root/build/release/dist
rm -rf "$dist"
mkdir -p "$dist"

for arch in "${archs[@]}"; do
  case $arch in
    x86_64 | aarch64) ;;
    *) echo "release.sh: unknown architecture '$arch' (x86_64, aarch64)" >&2; exit 2 ;;
  esac
  preset=release-$arch
  tree=$root/build/release/$arch
  stage=$root/build/release/stage-$arch

  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [ ! -x "$tree/src/tarnwick" ]; then
    echo "release.sh: $preset built no tarnwick executable" >&2
    exit 1
  fi

  rm -rf "$stage"
  cmake --install "$tree" --component tarnwick --strip --prefix "$stage" >/dev/null
  install -m 0755 "$stage/bin/tarnwick" "$dist/tarnwick-$arch"

  rm -rf "$tree/package"
  cpack --preset "$preset" -B "$tree/package" >/dev/null
  cp "$tree"/package/tarnwick_*.deb "$dist/"
done

install -m 0644 docs/tarnwick.1 "$dist/tarnwick.1"
(cd "$dist" && sha256sum -- * | grep -v ' SHA256SUMS$' >SHA256SUMS)

echo "== artifacts in ${dist#"$root"/}"
for f in "$dist"/*; do
  printf '%10d  %s\n' "$(stat -c %s "$f")" "${f#"$dist"/}"
done
for arch in "${archs[@]}"; do
  file -b "$dist/tarnwick-$arch" | sed "s/^/tarnwick-$arch: /"
done

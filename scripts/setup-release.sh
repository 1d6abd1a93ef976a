#!/usr/bin/env bash
# Installs what the release build needs and lays out the private arm64 sysroot.
# Idempotent: when everything is present it only checks and returns.
#
#   scripts/setup-release.sh [SYSROOT]     default SYSROOT: build/release/sysroot-arm64
#
# The host gets the cross compiler, qemu-user and the amd64 static archives that Botan's
# static link asks for. The arm64 libraries are never installed: libbotan-2-dev:arm64 and
# libbotan-2-dev:amd64 cannot be installed side by side, so the arm64 packages are downloaded
# and unpacked into SYSROOT instead, where only the aarch64 build looks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

packages=(
  g++-aarch64-linux-gnu qemu-user-static file dpkg-dev binutils groff-base hyperfine python3 lintian
  # static archives behind `pkg-config --static --libs botan-2`
  libbz2-dev liblzma-dev libsqlite3-dev zlib1g-dev
)

# The arm64 side of the link: Botan (headers with its own build.h, static archive), the
# archives it pulls in, fmt, and the header-only libraries the build finds as CMake packages.
arm64_packages=(
  libbotan-2-dev:arm64 libbotan-2-19:arm64
  libbz2-dev:arm64 libbz2-1.0:arm64
  liblzma-dev:arm64 liblzma5:arm64
  libsqlite3-dev:arm64 libsqlite3-0:arm64
  zlib1g-dev:arm64 zlib1g:arm64
  libfmt-dev:arm64 libfmt9:arm64
  libcli11-dev nlohmann-json3-dev
)

sysroot=${1:-$root/build/release/sysroot-arm64}

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
  if ((updated == 0)); then "${sudo_cmd[@]}" apt-get update -qq; updated=1; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt_update
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# arm64 package lists are needed for `apt-get download pkg:arm64`.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  updated=0
fi

# The stamp records the package list the sysroot was made from; a changed list rebuilds it.
stamp=$sysroot/.packages
wanted=$(printf '%s\n' "${arm64_packages[@]}")
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

apt_update
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
# apt drops privileges to _apt for downloads; give it a directory it may write.
chmod 0777 "$debs"
(cd "$debs" && apt-get download -qq "${arm64_packages[@]}")

rm -rf "$sysroot"
mkdir -p "$sysroot"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
done
# Debian's .pc files name /usr; PKG_CONFIG_SYSROOT_DIR maps them into the sysroot, but
# absolute symlinks inside the packages (libbz2.so -> /lib/...) would still point at the host.
find "$sysroot" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfnr "$sysroot$target" "$link"
done
printf '%s\n' "$wanted" >"$stamp"
echo "arm64 sysroot ready: $sysroot"

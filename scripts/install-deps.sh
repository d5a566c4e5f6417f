#!/usr/bin/env bash
# Installs every Debian package the station needs to build, run and test.
# Idempotent: does nothing when all packages are present already.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  liblua5.1-0-dev lua-bitop-dev
  libpugixml-dev zlib1g-dev libudev-dev
  # expat: the well-formedness check of flow files (pugixml does not check)
  libexpat1-dev
  qt6-base-dev fonts-noto-cjk
  nettle-dev libssl-dev
  dosfstools mtools exfatprogs ntfs-3g
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

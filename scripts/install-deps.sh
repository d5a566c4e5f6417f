#!/usr/bin/env bash
# Installs every Debian package the station needs to build, run and test.
# Idempotent: does nothing when all packages are present already.
# With --udev-rule (on the station machine) it also installs the udev rule that
# lets the group "tandrel" use USB storage units without root.
set -euo pipefail
cd "$(dirname "$0")/.."
udev_rule=0
for arg in "$@"; do
  case "$arg" in
    --udev-rule) udev_rule=1 ;;
    *) echo "usage: install-deps.sh [--udev-rule]" >&2; exit 2 ;;
  esac
done

packages=(
  g++                 # the C++20 compiler
  cmake               # the build
  ninja-build         # the build's generator
  pkg-config          # finds Lua, LuaBitOp, pugixml and nettle
  binutils            # nm: the export checks of the shared libraries
  python3             # the include-layer check
  libgtest-dev        # the tests
  libgmock-dev        # the tests' mocks and matchers
  libbenchmark-dev    # the benchmarks under bench/
  liblua5.1-0-dev     # page-order scripts (Pagewright) and the program's Lua console
  lua-bitop-dev       # the scripts' "bit" module
  libpugixml-dev      # flow files (Sequon)
  libexpat1-dev       # the well-formedness check of flow files (pugixml does not check)
  zlib1g-dev          # the compression stand-in of the data package
  libudev-dev         # device arrivals on Linux
  qt6-base-dev        # the operator program (Tandrel)
  qt6-translations-l10n # Qt's own texts (standard buttons, file dialogs) in Chinese
  libxcb1-dev         # the drop shadow asks the X server whether a compositor runs
  xvfb                # the end-to-end test runs the operator program on a virtual X server
  xauth               # xvfb-run's authority file
  fonts-noto-cjk      # the program's Chinese texts
  fonts-liberation2   # metric-compatible stand-ins for Arial and Courier New in the program's windows
  nettle-dev          # test oracle: DES of the protected files, MD5
  libssl-dev          # test oracle for the next digests and ciphers
  # The formatting library runs the file-system tools and the tests check its
  # images with them.
  dosfstools          # FAT: mkfs.fat, fsck.fat, fatlabel
  mtools              # FAT: writing and reading files in an image
  exfatprogs          # exFAT: mkfs.exfat, fsck.exfat, exfatlabel
  ntfs-3g             # NTFS: mkntfs, ntfsfix, ntfslabel, ntfscat
  ntfs-3g-dev         # NTFS: the formatting library writes folders through libntfs-3g
  clang               # the fuzz programs (tests/fuzz, scripts/fuzz.sh)
  libclang-rt-dev     # libFuzzer and the sanitizer runtimes of clang
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
if [ ${#missing[@]} -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ "$udev_rule" -eq 1 ]; then
  "${as_root[@]}" groupadd -f --system tandrel
  "${as_root[@]}" install -m 0644 platform/arrivals/udev/70-tandrel-station.rules /etc/udev/rules.d/
  "${as_root[@]}" udevadm control --reload-rules
  "${as_root[@]}" udevadm trigger --subsystem-match=scsi_generic --subsystem-match=block --subsystem-match=scsi
  echo "udev rule installed; add each operator to the group: sudo usermod -aG tandrel <user> (then log in again)"
fi

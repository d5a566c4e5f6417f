#!/usr/bin/env bash
# Builds the station and runs its main job: detect, identify and produce every
# drive. By default it runs on the simulated production station of sixteen
# drives (tools/station/production.ini), whose station folder (code, flash
# file, settings) is build/sim-home. Arguments go to the station program
# (--mode 0-4, --detect); without any, the drives are produced in every mode
# in turn: cleared (4), characterised and produced (1 "Stand scan"),
# produced again from their records (2), by their factory marks (0) and
# cleared and produced by their marks (3). With --gui the operator program
# Tandrel opens on the same station instead (its folder prepared by the
# station program first).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Unset: the simulated station; set but empty: the real drives of this machine.
export TANDREL_STATION=${TANDREL_STATION-sim:$PWD/tools/station/production.ini}
if [[ "$TANDREL_STATION" == sim* && -z "${TANDREL_HOME:-}" ]]; then
  export TANDREL_HOME="$PWD/build/sim-home"
  mkdir -p "$TANDREL_HOME"
fi
if [[ "${1:-}" == "--gui" ]]; then
  if [[ "$TANDREL_STATION" == sim* && ! -f "$TANDREL_HOME/config/config.bin" ]]; then
    ./build/out/station --detect >/dev/null
  fi
  exec ./build/out/Tandrel "${@:2}"
fi
if [[ $# -gt 0 ]]; then
  exec ./build/out/station "$@"
fi
status=0
for mode in 4 1 2 0 3; do
  ./build/out/station --mode "$mode" || status=$?
done
exit "$status"

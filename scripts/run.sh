#!/usr/bin/env bash
# Builds the station and runs its main job: detect and identify every drive.
# Without real drives plugged in it runs on the built-in simulated station,
# whose station folder (code, flash file, settings) is build/sim-home.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Unset: the simulated station; set but empty: the real drives of this machine.
export TANDREL_STATION=${TANDREL_STATION-sim}
if [[ "$TANDREL_STATION" == sim* && -z "${TANDREL_HOME:-}" ]]; then
  export TANDREL_HOME="$PWD/build/sim-home"
  mkdir -p "$TANDREL_HOME"
fi
exec ./build/out/station "$@"

#!/usr/bin/env bash
# Builds the station and runs its main job. Without real drives plugged in it
# runs on the built-in simulated station.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Unset: the simulated station; set but empty: the real drives of this machine.
export TANDREL_STATION=${TANDREL_STATION-sim}
exec ./build/out/selfcheck "$@"

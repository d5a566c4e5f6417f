#!/usr/bin/env bash
# Builds the fuzz programs of tests/fuzz with clang (build-fuzz) and runs each
# for a while on a copy of its corpus. Usage: scripts/fuzz.sh [seconds per
# target, default 30] [target ...]. A crash leaves its input in
# build-fuzz/fuzz-runs/<target>/ and makes the script fail; add such an input
# to tests/fuzz/corpus/<target>/ as fault-<what> once the parser is mended.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_FUZZ=ON \
  -DTANDREL_BENCHMARKS=OFF > /dev/null
cmake --build build-fuzz -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"
jobs=${FUZZ_JOBS:-$(nproc)}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run=build-fuzz/fuzz-runs/$t
  rm -rf "$run" && mkdir -p "$run/corpus"
  cp tests/fuzz/corpus/"$t"/* "$run/corpus/"
  (cd "$run" && ../../out/fuzz_"$t" corpus -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
     -max_len=65536 -artifact_prefix=./ > log.txt 2>&1) &
  pids+=("$!:$t")
done
for entry in "${pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    echo "fuzz_${entry#*:}: fault found, see build-fuzz/fuzz-runs/${entry#*:}/log.txt"
    status=1
  fi
done
[ $status -eq 0 ] && echo "${#targets[@]} targets fuzzed for ${seconds} s each, nothing found"
exit $status

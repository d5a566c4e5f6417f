#!/usr/bin/env bash
# Builds and runs every test: once as a plain build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# Leaks of system libraries under the Qt tests (scripts/lsan-suppressions.txt).
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A new compiler warning in project code fails the plain build.
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_WERROR=ON
ctest --test-dir build -j "$(nproc)" --output-on-failure
# Every skinned control and dialog drawn to PNG files in both languages, for
# reviewing the look (build/snapshots/en, build/snapshots/zh).
./build/out/guisnapshot build/snapshots

./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTANDREL_SANITIZE=ON -DTANDREL_BENCHMARKS=OFF
ctest --test-dir build-asan -j "$(nproc)" --output-on-failure

# Every test once more under ThreadSanitizer: any test may start a thread
# (the engine's jobs, the store registry, the simulated station), whatever
# its name says.
./scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DTANDREL_TSAN=ON -DTANDREL_BENCHMARKS=OFF
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan-suppressions.txt" ctest --test-dir build-tsan -j "$(nproc)" --output-on-failure

# A short fuzzing run of every fuzz target with clang, when asked for
# (FUZZ_SECONDS per target; about 100 s of clang build on 8 cores, then the
# targets eight at a time). The corpora are replayed by every build above.
if [ "${FUZZ_SECONDS:-0}" -gt 0 ]; then
  ./scripts/fuzz.sh "$FUZZ_SECONDS"
fi

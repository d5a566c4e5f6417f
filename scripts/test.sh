#!/usr/bin/env bash
# Builds and runs every test: once as a plain build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build -j "$(nproc)" --output-on-failure

./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTANDREL_SANITIZE=ON -DTANDREL_BENCHMARKS=OFF
ctest --test-dir build-asan -j "$(nproc)" --output-on-failure

# Every test once more under ThreadSanitizer: any test may start a thread
# (the engine's jobs, the store registry, the simulated station), whatever
# its name says.
./scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DTANDREL_TSAN=ON -DTANDREL_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j "$(nproc)" --output-on-failure

#!/usr/bin/env bash
# Builds everything and runs the whole test suite, starting what the tests
# need. Usage: scripts/test.sh   (BUILD_DIR and JOBS may be set)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
TSAN_DIR=${TSAN_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD_DIR" -j "$JOBS"

# Tests that start daemons run in private mount and network namespaces of
# their own; they need root (as CI has).
status=0
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 600 || status=1

# The runtime layer is also checked under ThreadSanitizer.
cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMRVN_TSAN=ON -DMRVN_BUILD_BENCH=OFF >/dev/null
ninja -C "$TSAN_DIR" -j "$JOBS" runtime_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/runtime/tsan.supp" \
  ctest --test-dir "$TSAN_DIR" -j "$JOBS" -R '^Runtime|runtime' --output-on-failure --timeout 600 || status=1

exit $status

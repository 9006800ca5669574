#!/usr/bin/env bash
# Builds everything and runs the whole test suite, starting what the tests
# need. Usage: scripts/test.sh   (BUILD_DIR and JOBS may be set)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Includes follow the layering of src/ (the README's Layout section).
scripts/check-layering.py

BUILD_DIR=${BUILD_DIR:-build}
TSAN_DIR=${TSAN_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD_DIR" -j "$JOBS"

status=0

# The runtime layer under ThreadSanitizer.
cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMRVN_TSAN=ON -DMRVN_BUILD_BENCH=OFF >/dev/null
ninja -C "$TSAN_DIR" -j "$JOBS" runtime_tests
supp=tests/runtime/tsan.supp
[ -f "$supp" ] || supp=
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1${supp:+ suppressions=$PWD/$supp}" \
  "$TSAN_DIR/tests/runtime/runtime_tests" --gtest_brief=1 || status=1

# Tests that start daemons run in private mount namespaces of
# their own; they need root (as CI has).
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 600 || status=1


exit $status

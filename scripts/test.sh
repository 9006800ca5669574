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
ASAN_DIR=${ASAN_DIR:-build-asan}
JOBS=${JOBS:-$(nproc)}
# The sanitizer and main trees together outgrow ccache's default 5 GB; a
# cache smaller than both would evict each tree's entries while the other
# builds, and every run would compile from cold.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-16G}

# Each block's wall time, for keeping CI within its budget on two cores.
step_start=$SECONDS
step_done() {
  echo "== $1: $((SECONDS - step_start)) s (total $SECONDS s, $(nproc) cores," \
    "$(df -h --output=avail . | tail -1 | tr -d ' ') free on disk)"
  step_start=$SECONDS
}

# The compiler cache's counters at the start, for the hit rate of this run.
ccache_stat() {
  command -v ccache >/dev/null || { echo 0; return; }
  ccache --print-stats 2>/dev/null | awk -v keys="$1" '
    BEGIN { n = split(keys, k, ","); for (i = 1; i <= n; i++) want[k[i]] = 1 }
    ($1 in want) { sum += $2 } END { print sum + 0 }'
}
ccache_hits0=$(ccache_stat direct_cache_hit,preprocessed_cache_hit)
ccache_misses0=$(ccache_stat cache_miss)
# What the run cost: CPU seconds of every process it waited for, and the
# compiler cache's hit rate over its compiles.
run_summary() {
  local cpu hits misses times_file
  # `times` in this shell (a pipe or $(...) would ask a subshell, which has
  # waited for nothing): its second line is what the children used.
  times_file=$(mktemp)
  times > "$times_file"
  cpu=$(tail -1 "$times_file" | awk '{
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    printf "%d", s }')
  rm -f "$times_file"
  hits=$(( $(ccache_stat direct_cache_hit,preprocessed_cache_hit) - ccache_hits0 ))
  misses=$(( $(ccache_stat cache_miss) - ccache_misses0 ))
  echo "== run: $SECONDS s wall, $cpu CPU s (user+sys of all it ran)," \
    "compiler cache $hits hits / $((hits + misses)) compiles" \
    "($(( (hits + misses) ? 100 * hits / (hits + misses) : 0 )) %)"
}

# Parallel compiles bounded by memory as well as cores: the heaviest units
# need up to 2 GiB (1.4 GiB in the AddressSanitizer tree at -O1), and 4 GiB
# under ThreadSanitizer (plus headroom).
jobs_for() {
  local per_job_gib=$1 avail_kib jobs
  avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  jobs=$(( avail_kib / (per_job_gib * 1024 * 1024) ))
  (( jobs < 1 )) && jobs=1
  (( jobs > JOBS )) && jobs=$JOBS
  echo "$jobs"
}

status=0

# The runtime layer under ThreadSanitizer.
cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMRVN_TSAN=ON -DMRVN_BUILD_BENCH=OFF >/dev/null
ninja -C "$TSAN_DIR" -j "$(jobs_for 5)" runtime_tests
supp=tests/runtime/tsan.supp
[ -f "$supp" ] || supp=
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1${supp:+ suppressions=$PWD/$supp}" \
  "$TSAN_DIR/tests/runtime/runtime_tests" --gtest_brief=1 || status=1
step_done "runtime tests under ThreadSanitizer"

# AddressSanitizer and UBSan: every unit test program and the fuzz corpora
# with every kept crash input. The integration programs (whole daemons, the
# Docker, containerd and NFS fixtures) run in the main build only.
# `unit_tests` stands for every program labelled unit.
cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMRVN_ASAN=ON -DMRVN_BUILD_BENCH=OFF \
  -DMRVN_TEST_PER_PROGRAM=ON >/dev/null
ninja -C "$ASAN_DIR" -j "$(jobs_for 3)" unit_tests fuzz_targets
# Only the binaries built here have tests listed (labels leave out the
# placeholders of the others).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ASAN_DIR" -j "$JOBS" --output-on-failure --timeout 600 -L '^(unit|fuzz)$' || status=1
step_done "unit and fuzz tests under AddressSanitizer"
# The sanitizer tree (several GB) is not needed again: removed before the
# main build so that a small disk never holds both (ccache keeps the next
# run's rebuild cheap; KEEP_ASAN_BUILD=1 keeps it).
echo "== $ASAN_DIR: $(du -sh "$ASAN_DIR" | cut -f1) on disk"
# Its per-unit compile times stay for the record (bench/README.md).
mkdir -p "$BUILD_DIR" && cp "$ASAN_DIR/.ninja_log" "$BUILD_DIR/asan.ninja_log"
[ "${KEEP_ASAN_BUILD:-}" = 1 ] || rm -rf "$ASAN_DIR"

# The unit programs ran above; this tree builds the worker, the benchmarks
# and the integration programs, and runs the integration tests.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMRVN_BUILD_UNIT_TESTS=OFF >/dev/null
ninja -C "$BUILD_DIR" -j "$(jobs_for 3)"
step_done "build"

# Tests that start daemons run in private mount namespaces of
# their own; they need root (as CI has).
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 600 || status=1
step_done "whole suite"
echo "== $BUILD_DIR: $(du -sh "$BUILD_DIR" | cut -f1) on disk"

run_summary
exit $status

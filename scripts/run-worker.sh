#!/usr/bin/env bash
# Builds the worker and shows its main job on this machine: a local test
# controller (development tooling, not part of the worker) listens on
# 127.0.0.1, the worker enrolls against it with a token, and the daemon runs
# connected to it, so the log shows enrollment, the mTLS connection and
# registration. The controller prints every message the worker sends
# ("[test controller] ..." lines: registration, events such as heartbeats,
# command responses), acknowledges each registration and asks for the
# host status once. Nothing is broadcast: the controller address is on
# 127.0.0.1. State lives in ./.run/; stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build gpu-morvane-worker mrvn-test-controller

run_dir="$PWD/.run"
rm -rf "$run_dir/identity"  # the test controller makes a new CA on every start
mkdir -p "$run_dir/identity" "$run_dir/runtime" "$run_dir/hf-cache"
export MRVN_MANIFEST_PATH=${MRVN_MANIFEST_PATH:-$run_dir/manifest.json}
export MRVN_IDENTITY_DIR=$run_dir/identity
export MRVN_MACHINE_ID_FILE=$run_dir/machine-id
export MRVN_RUNTIME_DIR=${MRVN_RUNTIME_DIR:-$run_dir/runtime}
export MRVN_CACHE_HOST_PATH=${MRVN_CACHE_HOST_PATH:-$run_dir/hf-cache}
export MRVN_LOG=${MRVN_LOG:-info}

build/tests/support/test_controller/mrvn-test-controller --demo > "$run_dir/controller.json" &
controller_pid=$!
trap 'kill $controller_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$run_dir/controller.json" ] && break; sleep 0.1; done
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$run_dir/controller.json")
token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' "$run_dir/controller.json")
echo "test controller at $url"

printf '%s' "$token" | build/src/gpu-morvane-worker enroll --controller "$url" --token-stdin
export MRVN_CONTROLLER_URLS=$url
echo "health endpoint: curl -s http://127.0.0.1:${MRVN_WORKER_HEALTH_PORT:-8001}/ ; stop with Ctrl-C"
build/src/gpu-morvane-worker run

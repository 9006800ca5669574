#!/usr/bin/env bash
# Builds the worker and runs its daemon on this machine with a controller
# address on 127.0.0.1 (so it never broadcasts discovery queries), state in
# ./.run/, and the health endpoint on 127.0.0.1:${MRVN_WORKER_HEALTH_PORT:-8001}.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build gpu-morvane-worker

run_dir="$PWD/.run"
mkdir -p "$run_dir/identity" "$run_dir/runtime" "$run_dir/hf-cache"
export MRVN_CONTROLLER_URLS=${MRVN_CONTROLLER_URLS:-wss://127.0.0.1:8443}
export MRVN_MANIFEST_PATH=${MRVN_MANIFEST_PATH:-$run_dir/manifest.json}
export MRVN_IDENTITY_DIR=${MRVN_IDENTITY_DIR:-$run_dir/identity}
export MRVN_RUNTIME_DIR=${MRVN_RUNTIME_DIR:-$run_dir/runtime}
export MRVN_CACHE_HOST_PATH=${MRVN_CACHE_HOST_PATH:-$run_dir/hf-cache}
export MRVN_LOG=${MRVN_LOG:-info}
echo "health endpoint: curl -s http://127.0.0.1:${MRVN_WORKER_HEALTH_PORT:-8001}/ ; stop with Ctrl-C"
exec build/src/gpu-morvane-worker run

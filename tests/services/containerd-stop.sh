#!/usr/bin/env bash
# Stops the private containerd of a run directory and removes the directory.
#
#   tests/services/containerd-stop.sh RUN_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=containerd-common.sh
. "$here/containerd-common.sh"

cd_init "${1:?usage: containerd-stop.sh RUN_DIR}" || exit 2

if pid=$(cd_pid); then
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
fi

# Mounts it may have left behind, deepest first.
if [ -d "$CD_RUN" ]; then
  findmnt -rn -o TARGET | grep -F "$CD_RUN/" | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null || true
  done
fi

rm -rf "$CD_RUN" 2>/dev/null || true
exit 0

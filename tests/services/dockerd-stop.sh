#!/usr/bin/env bash
# Stops the private Docker daemon of a run directory and removes everything
# it left: containers, mounts, its bridge and the directory itself.
#
#   tests/services/dockerd-stop.sh RUN_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=dockerd-common.sh
. "$here/dockerd-common.sh"

dk_init "${1:?usage: dockerd-stop.sh RUN_DIR}" || exit 2

if pid=$(dk_pid); then
  if dk_answers; then
    ids=$(dk ps -aq 2>/dev/null || true)
    [ -z "$ids" ] || dk rm -f $ids >/dev/null 2>&1 || true
    # User networks: the daemon deletes their bridges only when they are removed.
    dk network prune -f >/dev/null 2>&1 || true
  fi
  containerd_pid=$(cat "$DK_RUN/exec/containerd/containerd.pid" 2>/dev/null || true)
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -KILL "$pid" 2>/dev/null || true
  if [ -n "$containerd_pid" ] && kill -0 "$containerd_pid" 2>/dev/null; then
    kill -TERM "$containerd_pid" 2>/dev/null || true
    sleep 1
    kill -KILL "$containerd_pid" 2>/dev/null || true
  fi
fi

# Mounts the daemon left behind (overlay layers, shm, netns), deepest first.
if [ -d "$DK_RUN" ]; then
  findmnt -rn -o TARGET | grep -F "$DK_RUN/" | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null || true
  done
fi

if ip link show "$DK_BRIDGE" >/dev/null 2>&1; then
  ip link del "$DK_BRIDGE" 2>/dev/null || true
fi

rm -rf "$DK_RUN" 2>/dev/null || true
exit 0

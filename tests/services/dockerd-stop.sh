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
  svc_stop_pid "$pid" 30
  if [ -n "$containerd_pid" ] && kill -0 "$containerd_pid" 2>/dev/null; then
    svc_stop_pid "$containerd_pid" 1
  fi
fi

# Mounts the daemon left behind (overlay layers, shm, netns).
svc_unmount_under "$DK_RUN"

if ip link show "$DK_BRIDGE" >/dev/null 2>&1; then
  ip link del "$DK_BRIDGE" 2>/dev/null || true
fi

rm -rf "$DK_RUN" 2>/dev/null || true
exit 0

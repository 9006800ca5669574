#!/usr/bin/env bash
# Stops the private NFSv3 server of a run directory and removes everything
# it made: both daemons, the export, the namespace and the directory.
#
#   tests/services/nfs-stop.sh RUN_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nfs-common.sh
. "$here/nfs-common.sh"

nfs_init "${1:?usage: nfs-stop.sh RUN_DIR}" || exit 2

stop_pid() {
  local pid
  pid=$(nfs_pid_of "$1") || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

stop_pid "$NFS_GANESHA_PIDFILE"
stop_pid "$NFS_RPCBIND_PIDFILE"

if [ -d "$NFS_RUN" ]; then
  findmnt -rn -o TARGET | awk -v run="$NFS_RUN/" 'index($0, run) == 1' | sort -r | while read -r target; do
    umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
  done
fi

rm -rf "$NFS_RUN" 2>/dev/null || true
exit 0

#!/usr/bin/env bash
# Stops the private containerd of a run directory and removes the directory.
#
#   tests/services/containerd-stop.sh RUN_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=containerd-common.sh
. "$here/containerd-common.sh"

cd_init "${1:?usage: containerd-stop.sh RUN_DIR}" || exit 2

svc_stop_pidfile "$CD_PIDFILE" 10
# Mounts it may have left behind.
svc_unmount_under "$CD_RUN"

rm -rf "$CD_RUN" 2>/dev/null || true
exit 0

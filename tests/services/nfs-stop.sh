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

svc_stop_pidfile "$NFS_GANESHA_PIDFILE" 10
svc_stop_pidfile "$NFS_RPCBIND_PIDFILE" 10
# The export and the namespace file.
svc_unmount_under "$NFS_RUN"

rm -rf "$NFS_RUN" 2>/dev/null || true
exit 0

#!/usr/bin/env bash
# Restarts the nfs-ganesha of a private NFSv3 server set up by nfs-start.sh,
# keeping rpcbind, the namespace and the export with its files (for tests
# of a server that goes away and comes back). Connections open at the time
# are closed by the server.
#
#   tests/services/nfs-restart.sh RUN_DIR
#
# The old process gets SIGTERM and up to 10 s before SIGKILL. Waits until
# NFSv3 answers again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nfs-common.sh
. "$here/nfs-common.sh"

nfs_init "${1:?usage: nfs-restart.sh RUN_DIR}"

fail() {
  echo "nfs-restart: $*" >&2
  exit 1
}

svc_require ganesha.nfsd rpcinfo nsenter
rpcbind_pid=$(svc_pid_of "$NFS_RPCBIND_PIDFILE") || fail "$NFS_RUN holds no server set up by nfs-start.sh"
nfs_netns_bound || fail "$NFS_RUN holds no server set up by nfs-start.sh"

svc_stop_pidfile "$NFS_GANESHA_PIDFILE" 10
echo "--- restarting ganesha" >>"$NFS_LOG"
nfs_run_ganesha "$rpcbind_pid"

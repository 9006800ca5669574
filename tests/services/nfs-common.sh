# Shared by nfs-start.sh, nfs-stop.sh and nfs-exec.sh (sourced, not run).
#
# One private NFSv3 server per run directory: rpcbind and nfs-ganesha (FSAL
# VFS) run in a network namespace of their own with only loopback up, so
# nothing they open is reachable from outside it and neither a system
# rpcbind nor a kernel NFS server of the host is in the way. The namespace
# is kept as the file RUN_DIR/netns; tests run inside it (nfs-exec.sh). The
# two daemons also get a private /run (RUN_DIR/state), so the host's
# rpcbind socket, lock and warm-start files are left alone. The export is a
# tmpfs mounted at RUN_DIR/export.

# shellcheck source=service-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/service-common.sh"

NFS_HOST=127.0.0.1
# Fixed ports are free inside the private namespace: the standard NFS
# port, and a MOUNT port of our choosing (also registered with rpcbind).
NFS_PORT=2049
NFS_MOUNT_PORT=20048

nfs_init() {
  NFS_RUN=$1
  svc_check_run_dir "$NFS_RUN" || return 2
  NFS_NETNS=$NFS_RUN/netns
  NFS_EXPORT=$NFS_RUN/export
  NFS_STATE=$NFS_RUN/state
  NFS_CONFIG=$NFS_RUN/ganesha.conf
  NFS_LOG=$NFS_RUN/ganesha.log
  NFS_RPCBIND_LOG=$NFS_RUN/rpcbind.log
  NFS_RPCBIND_PIDFILE=$NFS_RUN/rpcbind.pid
  NFS_GANESHA_PIDFILE=$NFS_RUN/ganesha.pid
}

# Whether RUN_DIR/netns holds a network namespace.
nfs_netns_bound() { [ "$(findmnt -n -o FSTYPE --mountpoint "$NFS_NETNS" 2>/dev/null)" = nsfs ]; }

# Runs a command inside the server's network namespace.
nfs_in_ns() { nsenter --net="$NFS_NETNS" -- "$@"; }

# Whether MOUNT and NFS version 3 answer a NULL call over TCP, found
# through rpcbind.
nfs_answers() {
  nfs_netns_bound &&
    nfs_in_ns rpcinfo -t "$NFS_HOST" mountd 3 >/dev/null 2>&1 &&
    nfs_in_ns rpcinfo -t "$NFS_HOST" nfs 3 >/dev/null 2>&1
}

# Starts ganesha beside rpcbind (RPCBIND_PID): the same namespaces, so it
# registers through the private rpcbind socket; waits until NFSv3 answers.
# The caller defines `fail MESSAGE`.
nfs_run_ganesha() {
  local rpcbind_pid=$1 ganesha_pid
  nsenter --net="$NFS_NETNS" --mount="/proc/$rpcbind_pid/ns/mnt" -- \
    setsid ganesha.nfsd -F -f "$NFS_CONFIG" -L "$NFS_LOG" -p /run/ganesha.pid -N NIV_WARN \
    </dev/null >>"$NFS_LOG" 2>&1 &
  ganesha_pid=$!
  echo "$ganesha_pid" >"$NFS_GANESHA_PIDFILE"
  svc_await ganesha.nfsd "$ganesha_pid" "$NFS_LOG" 200 nfs_answers ||
    fail "NFSv3 does not answer in $NFS_NETNS; the log of ganesha ($NFS_LOG) ends with:
$(svc_log_tail "$NFS_LOG")"
}

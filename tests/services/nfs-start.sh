#!/usr/bin/env bash
# Starts a private NFSv3 server for one test run: rpcbind and nfs-ganesha
# (FSAL VFS) in a network namespace of their own, exporting RUN_DIR/export
# (a tmpfs) over NFSv3 on TCP to 127.0.0.1 of that namespace.
#
#   tests/services/nfs-start.sh RUN_DIR
#   nsenter --net=RUN_DIR/netns -- PROGRAM     (or nfs-exec.sh RUN_DIR PROGRAM)
#
# Inside the namespace the server is 127.0.0.1: rpcbind on 111, MOUNT on
# 20048, NFS on 2049; the export path is RUN_DIR/export, which is also the
# exported directory itself (root squashing off, AUTH_SYS). Needs root,
# rpcbind, nfs-ganesha and nfs-ganesha-vfs (scripts/install-deps.sh). Does
# nothing when the server of RUN_DIR already answers. Prints the export as
# HOST:PATH.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nfs-common.sh
. "$here/nfs-common.sh"

nfs_init "${1:?usage: nfs-start.sh RUN_DIR}"

fail() {
  echo "nfs-start: $*" >&2
  exit 1
}

if nfs_answers; then
  echo "$NFS_HOST:$NFS_EXPORT"
  exit 0
fi

svc_require rpcbind ganesha.nfsd rpcinfo nsenter unshare findmnt mount ip
compgen -G '/usr/lib/*/ganesha/libfsalvfs.so' >/dev/null ||
  fail "the VFS back end of nfs-ganesha is missing (install nfs-ganesha-vfs)"

# Leftovers of an earlier run of the same directory.
"$here/nfs-stop.sh" "$NFS_RUN" >/dev/null 2>&1 || true
mkdir -p "$NFS_RUN" "$NFS_EXPORT" "$NFS_STATE"
chmod 0700 "$NFS_RUN"

# The namespace, kept alive by binding it to a file.
touch "$NFS_NETNS"
unshare --net="$NFS_NETNS" true || fail "cannot make a network namespace at $NFS_NETNS"
nfs_in_ns ip link set lo up

# The export: a tmpfs, so the server can reach nothing else by file handle.
# Mounted before the daemons' mount namespace is made, which copies it.
mount -t tmpfs -o size=1g,mode=0755 mrvn-nfs-export "$NFS_EXPORT"

cat >"$NFS_CONFIG" <<CONF
NFS_CORE_PARAM {
  Protocols = 3;
  NFS_Port = $NFS_PORT;
  MNT_Port = $NFS_MOUNT_PORT;
  Enable_NLM = false;
  Enable_RQUOTA = false;
  Enable_UDP = false;
}
NFSv4 {
  Graceless = true;
  RecoveryRoot = "$NFS_STATE/recovery";
}
NFS_KRB5 {
  Active_krb5 = false;
}
LOG {
  Default_Log_Level = WARN;
}
EXPORT {
  Export_Id = 1;
  Path = "$NFS_EXPORT";
  Pseudo = "/export";
  Protocols = 3;
  Transports = TCP;
  Access_Type = RW;
  Squash = No_Root_Squash;
  SecType = sys;
  # Files that tests change directly in the directory are seen at once.
  Attr_Expiration_Time = 0;
  FSAL {
    Name = VFS;
  }
}
CONF

# rpcbind in a mount namespace of its own whose /run is RUN_DIR/state.
nsenter --net="$NFS_NETNS" -- unshare --mount --propagation private -- \
  sh -c 'mount --bind "$0" /run && exec setsid rpcbind -f' "$NFS_STATE" \
  </dev/null >>"$NFS_RPCBIND_LOG" 2>&1 &
rpcbind_pid=$!
echo "$rpcbind_pid" >"$NFS_RPCBIND_PIDFILE"
rpcbind_answers() { nfs_in_ns rpcinfo -p "$NFS_HOST" >/dev/null 2>&1; }
svc_await rpcbind "$rpcbind_pid" "$NFS_RPCBIND_LOG" 100 rpcbind_answers ||
  fail "rpcbind does not answer in $NFS_NETNS"

nfs_run_ganesha "$rpcbind_pid"

echo "$NFS_HOST:$NFS_EXPORT"

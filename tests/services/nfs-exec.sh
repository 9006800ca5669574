#!/usr/bin/env bash
# Runs a program inside the network namespace of the private NFSv3 server
# of RUN_DIR (nfs-start.sh), where the server is 127.0.0.1, with the
# server in its environment:
#   MRVN_TEST_NFS_HOST        127.0.0.1
#   MRVN_TEST_NFS_EXPORT      RUN_DIR/export (the path given to MOUNT, and
#                             the exported directory itself)
#   MRVN_TEST_NFS_MOUNT_PORT  20048
#   MRVN_TEST_NFS_PORT        2049
#
#   tests/services/nfs-exec.sh RUN_DIR PROGRAM [ARGS...]
#
# Fails when that server is not running, except for a test binary asked
# only for its list of tests (--gtest_list_tests), which runs as it is.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nfs-common.sh
. "$here/nfs-common.sh"

nfs_init "${1:?usage: nfs-exec.sh RUN_DIR PROGRAM [ARGS...]}" || exit 2
shift
[ $# -gt 0 ] || { echo "usage: nfs-exec.sh RUN_DIR PROGRAM [ARGS...]" >&2; exit 2; }

if nfs_netns_bound; then
  export MRVN_TEST_NFS_HOST=$NFS_HOST MRVN_TEST_NFS_EXPORT=$NFS_EXPORT
  export MRVN_TEST_NFS_MOUNT_PORT=$NFS_MOUNT_PORT MRVN_TEST_NFS_PORT=$NFS_PORT
  exec nsenter --net="$NFS_NETNS" -- "$@"
fi
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
echo "nfs-exec: no test NFS server runs for $NFS_RUN: run the tests through ctest (fixture \"nfs\", test" \
  "services.nfs.start), or start tests/services/nfs-start.sh $NFS_RUN" >&2
exit 1

#!/usr/bin/env bash
# Stops or starts again the private Docker daemon of a test run, keeping its
# socket, images and containers (for tests of a daemon that goes away and
# comes back).
#
#   tests/services/dockerd-restart.sh RUN_DIR stop
#   tests/services/dockerd-restart.sh RUN_DIR start
#
# The run directory must have been set up by dockerd-start.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=dockerd-common.sh
. "$here/dockerd-common.sh"

dk_init "${1:?usage: dockerd-restart.sh RUN_DIR stop|start}"

fail() {
  echo "dockerd-restart: $*" >&2
  exit 1
}

[ -d "$DK_RUN/data" ] || fail "$DK_RUN holds no daemon set up by dockerd-start.sh"
case "${2:-}" in
  stop)
    pid=$(dk_pid) || exit 0
    svc_stop_pid "$pid" 30
    ;;
  start)
    if dk_pid >/dev/null && dk_answers; then exit 0; fi
    # The storage driver and address pool dockerd-start.sh chose.
    driver=vfs
    [ -d "$DK_RUN/data/overlay2" ] && driver=overlay2
    octet=$(ip -4 -o addr show dev "$DK_BRIDGE" | sed -n 's|.* 10\.213\.\([0-9]*\)\.1/24 .*|\1|p' | head -n 1)
    [ -n "$octet" ] || fail "bridge $DK_BRIDGE has no address"
    DK_POOL=10.214.$octet.0/24
    echo "--- restarting dockerd with the $driver storage driver" >>"$DK_LOG"
    dk_run_daemon "$driver" || fail "dockerd did not start again; its log ($DK_LOG) ends with:
$(tail -n 20 "$DK_LOG")"
    ;;
  *) fail "usage: dockerd-restart.sh RUN_DIR stop|start" ;;
esac

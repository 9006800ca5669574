#!/usr/bin/env bash
# Starts a private Docker daemon for one test run and loads the test images.
#
#   tests/services/dockerd-start.sh RUN_DIR
#   export MRVN_TEST_DOCKER_HOST=unix://RUN_DIR/docker.sock
#
# Needs root and Debian's docker.io and busybox-static (scripts/install-deps.sh).
# Does nothing when the daemon of RUN_DIR already answers. Images:
#   mrvn-test/busybox:latest  busybox applets, command /bin/sh
#   mrvn-test/engine:latest   an engine stand-in: /bin/engine [--port N] [--exit CODE]
#                             serves /health, /v1/models and /metrics (busybox httpd)
#   mrvn-test/engine-user:latest    the same, running as USER 1000:1000
#   mrvn-test/engine-volume:latest  the same, declaring VOLUME /data
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=dockerd-common.sh
. "$here/dockerd-common.sh"

dk_init "${1:?usage: dockerd-start.sh RUN_DIR}"

fail() {
  echo "dockerd-start: $*" >&2
  exit 1
}

if dk_pid >/dev/null && dk_answers; then
  echo "$DK_HOST"
  exit 0
fi

svc_require dockerd containerd runc docker-proxy "$DK_CLI" ip sha1sum
busybox=/bin/busybox
[ -x "$busybox" ] && { ldd "$busybox" 2>&1 || true; } | grep -q 'not a dynamic executable' ||
  fail "$busybox is not a static busybox (install busybox-static)"

# Leftovers of an earlier run of the same directory.
"$here/dockerd-stop.sh" "$DK_RUN" >/dev/null 2>&1 || true
mkdir -p "$DK_RUN"
chmod 0700 "$DK_RUN"
echo '{}' >"$DK_RUN/daemon.json"

# Another run's daemon may hold this run's subnets: take the next free ones.
for _ in $(seq 1 256); do
  if ! ip route show | grep -qE "^10\.21[34]\.$DK_OCTET\.0/"; then break; fi
  DK_OCTET=$(((DK_OCTET + 1) % 256))
done
DK_BRIDGE_CIDR=10.213.$DK_OCTET.1/24
DK_POOL=10.214.$DK_OCTET.0/24

ip link add name "$DK_BRIDGE" type bridge
ip addr add "$DK_BRIDGE_CIDR" dev "$DK_BRIDGE"
ip link set "$DK_BRIDGE" up
# Packets from containers are never forwarded off the bridge.
sysctl -qw "net.ipv4.conf.$DK_BRIDGE.forwarding=0"

start_daemon() {
  rm -rf "$DK_RUN/data" "$DK_RUN/exec"
  mkdir -p "$DK_RUN/data" "$DK_RUN/exec"
  dk_run_daemon "$1"
}

started=
for driver in overlay2 vfs; do
  echo "--- starting dockerd with the $driver storage driver" >>"$DK_LOG"
  if start_daemon "$driver"; then
    started=$driver
    break
  fi
  # A daemon that answered too late must not linger.
  if pid=$(dk_pid); then kill "$pid" 2>/dev/null || true; sleep 2; fi
done
[ -n "$started" ] || fail "dockerd did not start; its log ($DK_LOG) ends with:
$(tail -n 20 "$DK_LOG")"

# --- Test images, from a busybox root file system -------------------------
rootfs=$DK_RUN/rootfs
mkdir -p "$rootfs/bin" "$rootfs/tmp" "$rootfs/etc" "$rootfs/www/v1"
cp "$busybox" "$rootfs/bin/busybox"
"$busybox" --list | while read -r applet; do
  [ "$applet" = busybox ] || ln -sf busybox "$rootfs/bin/$applet"
done
echo 'root:x:0:0:root:/:/bin/sh' >"$rootfs/etc/passwd"
echo 'root:x:0:' >"$rootfs/etc/group"

dk_import() {
  local image=$1
  shift
  tar -C "$rootfs" -c . | dk import "$@" - "$image" >/dev/null
}

dk_import mrvn-test/busybox:latest --change 'ENV PATH=/bin' --change 'CMD ["/bin/sh"]'

echo ok >"$rootfs/www/health"
cat >"$rootfs/www/v1/models" <<'JSON'
{"object":"list","data":[{"id":"test-model","object":"model","owned_by":"mrvn-test"}]}
JSON
cat >"$rootfs/www/metrics" <<'PROM'
# HELP vllm:num_requests_running Number of requests running.
# TYPE vllm:num_requests_running gauge
vllm:num_requests_running{model_name="test-model"} 1
vllm:num_requests_waiting{model_name="test-model"} 0
vllm:kv_cache_usage_perc{model_name="test-model"} 0.25
PROM
cat >"$rootfs/bin/engine" <<'SH'
#!/bin/sh
# Inference engine stand-in: serves /health, /v1/models and /metrics.
port=${ENGINE_PORT:-8000}
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    --exit) echo "engine stand-in exiting with code $2" >&2; exit "$2" ;;
    *) shift ;;
  esac
done
echo "engine stand-in serving on port $port"
exec httpd -f -p "$port" -h /www
SH
chmod 0755 "$rootfs/bin/engine"
dk_import mrvn-test/engine:latest --change 'ENV PATH=/bin' --change 'ENTRYPOINT ["/bin/engine"]'
dk_import mrvn-test/engine-user:latest --change 'ENV PATH=/bin' --change 'USER 1000:1000' \
  --change 'ENTRYPOINT ["/bin/engine"]'
dk_import mrvn-test/engine-volume:latest --change 'ENV PATH=/bin' --change 'VOLUME /data' \
  --change 'ENTRYPOINT ["/bin/engine"]'
rm -rf "$rootfs"

echo "$DK_HOST"

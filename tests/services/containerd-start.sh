#!/usr/bin/env bash
# Starts a private containerd for one test run and imports the test image
# into the namespace "moby" (where the Docker daemon keeps its images).
#
#   tests/services/containerd-start.sh RUN_DIR
#   export MRVN_TEST_CONTAINERD_SOCKET=RUN_DIR/containerd.sock
#
# Needs root and Debian's containerd (pulled in by docker.io) and
# busybox-static (scripts/install-deps.sh). Does nothing when the daemon of
# RUN_DIR already answers. Image (stored, not unpacked):
#   docker.io/mrvn-test/busybox:latest  one layer: a busybox root file system
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=containerd-common.sh
. "$here/containerd-common.sh"

cd_init "${1:?usage: containerd-start.sh RUN_DIR}"

fail() {
  echo "containerd-start: $*" >&2
  exit 1
}

if cd_pid >/dev/null && cd_answers; then
  echo "$CD_SOCK"
  exit 0
fi

svc_require containerd ctr sha256sum tar
busybox=/bin/busybox
[ -x "$busybox" ] || fail "$busybox is missing (install busybox-static)"

# Leftovers of an earlier run of the same directory.
"$here/containerd-stop.sh" "$CD_RUN" >/dev/null 2>&1 || true
mkdir -p "$CD_RUN/root" "$CD_RUN/state"
chmod 0700 "$CD_RUN"

cat >"$CD_CONFIG" <<TOML
version = 2
root = "$CD_RUN/root"
state = "$CD_RUN/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]

[grpc]
  address = "$CD_SOCK"

[ttrpc]
  address = "$CD_SOCK.ttrpc"

[debug]
  address = ""
  level = "warn"

[metrics]
  address = ""

# Snapshotters keeping their data outside the root, as on a data disk.
[plugins."io.containerd.snapshotter.v1.overlayfs"]
  root_path = "$CD_RUN/snapshots"

[plugins."io.containerd.snapshotter.v1.native"]
  root_path = "$CD_RUN/native"
TOML

setsid containerd --config "$CD_CONFIG" </dev/null >>"$CD_LOG" 2>&1 &
launched=$!
echo "$launched" >"$CD_PIDFILE"
svc_await containerd "$launched" "$CD_LOG" 100 cd_answers ||
  fail "containerd does not answer on $CD_SOCK; its log ends with:
$(svc_log_tail "$CD_LOG")"

# --- Test image: an OCI archive built from a busybox root file system -----
work=$CD_RUN/image
rootfs=$work/rootfs
oci=$work/oci
mkdir -p "$rootfs/bin" "$rootfs/etc" "$oci/blobs/sha256"
cp "$busybox" "$rootfs/bin/busybox"
ln -s busybox "$rootfs/bin/sh"
echo 'root:x:0:0:root:/:/bin/sh' >"$rootfs/etc/passwd"

# Stores stdin as a blob; prints "digest size".
put_blob() {
  local tmp=$oci/blob.tmp digest size
  cat >"$tmp"
  digest=$(sha256sum "$tmp" | cut -d' ' -f1)
  size=$(stat -c %s "$tmp")
  mv "$tmp" "$oci/blobs/sha256/$digest"
  echo "sha256:$digest $size"
}

read -r layer layer_size < <(tar -C "$rootfs" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -c . | put_blob)
read -r config config_size < <(printf '%s' \
  "{\"architecture\":\"amd64\",\"os\":\"linux\",\"config\":{\"Env\":[\"PATH=/bin\"],\"Cmd\":[\"/bin/sh\"]},\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"$layer\"]}}" |
  put_blob)
read -r manifest manifest_size < <(printf '%s' \
  "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"$config\",\"size\":$config_size},\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"$layer\",\"size\":$layer_size}]}" |
  put_blob)
printf '%s' '{"imageLayoutVersion":"1.0.0"}' >"$oci/oci-layout"
printf '%s' \
  "{\"schemaVersion\":2,\"manifests\":[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"$manifest\",\"size\":$manifest_size,\"annotations\":{\"io.containerd.image.name\":\"docker.io/mrvn-test/busybox:latest\",\"org.opencontainers.image.ref.name\":\"latest\"}}]}" \
  >"$oci/index.json"
tar -C "$oci" -cf "$work/busybox.tar" oci-layout index.json blobs
cdctr images import --no-unpack "$work/busybox.tar" >/dev/null
rm -rf "$work"

echo "$CD_SOCK"

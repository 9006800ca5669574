#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent:
# packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev nlohmann-json3-dev libcurl4-openssl-dev libre2-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux procps iproute2 curl python3
  docker.io busybox-static skopeo docker-registry
  rpcbind nfs-ganesha nfs-ganesha-vfs libnfs-dev libnfs-utils libjemalloc-dev
  protobuf-compiler protobuf-compiler-grpc libgrpc++-dev libprotobuf-dev
  clang-16 libclang-rt-16-dev lld-16
  nginx-light aria2 wrk minisign rsync netcat-openbsd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  # Installing must not start system services (rpcbind, an NFS server, a
  # Docker daemon): the tests start private ones. Without a policy of the
  # machine's own, one that refuses every start is in force meanwhile.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    trap '$SUDO rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 0755 "$policy"
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

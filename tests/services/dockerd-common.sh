# Shared by the dockerd-*.sh scripts (sourced, not run).
#
# One private Docker daemon per run directory: its socket, state, images and
# containers all live under that directory, its default bridge is a bridge
# of its own, and it neither writes firewall rules nor forwards or
# masquerades container traffic, so nothing a test container sends leaves
# the machine. Published ports are reached on 127.0.0.1.

# shellcheck source=service-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/service-common.sh"

# Debian's client matches Debian's daemon.
DK_CLI=${DK_CLI:-/usr/bin/docker}

dk_init() {
  DK_RUN=$1
  svc_check_run_dir "$DK_RUN" || return 2
  DK_SOCK=$DK_RUN/docker.sock
  DK_HOST=unix://$DK_SOCK
  DK_PIDFILE=$DK_RUN/dockerd.pid
  DK_LOG=$DK_RUN/dockerd.log
  local hash
  hash=$(printf '%s' "$DK_RUN" | sha1sum | cut -c1-8)
  # At most 15 characters, unique per run directory.
  DK_BRIDGE=mrvn$hash
  # Addresses of this run: the default bridge and the pool of user networks.
  DK_OCTET=$((16#${hash:0:2}))
  DK_BRIDGE_CIDR=10.213.$DK_OCTET.1/24
  DK_POOL=10.214.$DK_OCTET.0/24
}

dk() { "$DK_CLI" -H "$DK_HOST" "$@"; }

dk_pid() { svc_pid_of "$DK_PIDFILE"; }

dk_answers() { [ -S "$DK_SOCK" ] && dk version --format '{{.Server.Version}}' >/dev/null 2>&1; }

DK_SERVICES=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Starts dockerd on the run directory's socket, data and bridge with storage
# DRIVER and waits up to 30 s for it to answer; fails when it does not. Its
# PATH starts with RUN_DIR/bin, which holds the stand-in GPU hook
# (nvidia-container-runtime-hook): containers asking for GPU 0 start, others
# fail to start.
dk_run_daemon() {
  local driver=$1
  mkdir -p "$DK_RUN/bin"
  install -m 0755 "$DK_SERVICES/nvidia-container-runtime-hook" "$DK_RUN/bin/nvidia-container-runtime-hook"
  PATH="$DK_RUN/bin:$PATH" setsid dockerd \
    --data-root "$DK_RUN/data" \
    --exec-root "$DK_RUN/exec" \
    --pidfile "$DK_PIDFILE" \
    -H "$DK_HOST" \
    --config-file "$DK_RUN/daemon.json" \
    --storage-driver "$driver" \
    --bridge "$DK_BRIDGE" \
    --default-address-pool "base=$DK_POOL,size=28" \
    --iptables=false \
    --ip-masq=false \
    --ip-forward=false \
    --log-level warn \
    </dev/null >>"$DK_LOG" 2>&1 &
  local launched=$!
  for _ in $(seq 1 150); do
    if dk_answers; then return 0; fi
    kill -0 "$launched" 2>/dev/null || return 1
    sleep 0.2
  done
  kill "$launched" 2>/dev/null || true
  return 1
}

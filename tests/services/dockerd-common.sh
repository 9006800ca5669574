# Shared by dockerd-start.sh and dockerd-stop.sh (sourced, not run).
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

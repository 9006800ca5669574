# Shared by containerd-start.sh and containerd-stop.sh (sourced, not run).
#
# One private containerd per run directory: its socket, root, state and
# configuration all live under that directory. Only the services the tests
# read are used: the CRI plugin (networking) is switched off.

# shellcheck source=service-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/service-common.sh"

cd_init() {
  CD_RUN=$1
  svc_check_run_dir "$CD_RUN" || return 2
  CD_SOCK=$CD_RUN/containerd.sock
  CD_PIDFILE=$CD_RUN/containerd.pid
  CD_LOG=$CD_RUN/containerd.log
  CD_CONFIG=$CD_RUN/config.toml
}

cdctr() { ctr --address "$CD_SOCK" -n moby "$@"; }

cd_pid() { svc_pid_of "$CD_PIDFILE"; }

cd_answers() { [ -S "$CD_SOCK" ] && ctr --address "$CD_SOCK" version >/dev/null 2>&1; }

# Shared by containerd-start.sh and containerd-stop.sh (sourced, not run).
#
# One private containerd per run directory: its socket, root, state and
# configuration all live under that directory. Only the services the tests
# read are used: the CRI plugin (networking) is switched off.

export PATH="/usr/sbin:/usr/bin:/sbin:/bin:${PATH:-}"

cd_init() {
  CD_RUN=$1
  case "$CD_RUN" in
    /*) ;;
    *) echo "run directory must be absolute: $CD_RUN" >&2; return 2 ;;
  esac
  CD_SOCK=$CD_RUN/containerd.sock
  CD_PIDFILE=$CD_RUN/containerd.pid
  CD_LOG=$CD_RUN/containerd.log
  CD_CONFIG=$CD_RUN/config.toml
}

cdctr() { ctr --address "$CD_SOCK" -n moby "$@"; }

cd_pid() {
  [ -s "$CD_PIDFILE" ] || return 1
  local pid
  pid=$(cat "$CD_PIDFILE")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

cd_answers() { [ -S "$CD_SOCK" ] && ctr --address "$CD_SOCK" version >/dev/null 2>&1; }

# Shared by the scripts of every test service (sourced through the
# service's own *-common.sh, not run): the run directory, pid files,
# stopping, leftover mounts and waiting for a daemon to answer. A script
# that calls svc_require or svc_await defines `fail MESSAGE` first.

export PATH="/usr/sbin:/usr/bin:/sbin:/bin:${PATH:-}"

# Refuses a run directory that is not an absolute path.
svc_check_run_dir() {
  case "$1" in
    /*) ;;
    *) echo "run directory must be absolute: $1" >&2; return 2 ;;
  esac
}

# Prints the pid recorded in PIDFILE while that process lives.
svc_pid_of() {
  local pidfile=$1 pid
  [ -s "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

# Ends PID: SIGTERM and up to SECONDS for it to exit, then SIGKILL and up
# to 5 s more.
svc_stop_pid() {
  local pid=$1 tenths=$(($2 * 10))
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 "$tenths"); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

# svc_stop_pid for the process of PIDFILE, when it lives.
svc_stop_pidfile() {
  local pid
  pid=$(svc_pid_of "$1") || return 0
  svc_stop_pid "$pid" "$2"
}

# Unmounts everything mounted below DIR, deepest first (lazily when busy).
svc_unmount_under() {
  [ -d "$1" ] || return 0
  findmnt -rn -o TARGET | awk -v run="$1/" 'index($0, run) == 1' | sort -r | while read -r target; do
    umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
  done
}

# Fails unless run as root with every TOOL on the PATH.
svc_require() {
  [ "$(id -u)" -eq 0 ] || fail "must run as root"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (install the packages of scripts/install-deps.sh)"
  done
}

# The last lines of LOG (nothing when there is none).
svc_log_tail() { tail -n 20 "$1" 2>/dev/null || true; }

# Waits up to TRIES tenths of a second for CHECK [ARGS...] to succeed; fails
# with the end of LOG when the daemon NAME (PID) exits first. Returns the
# last CHECK's status.
svc_await() {
  local name=$1 pid=$2 log=$3 tries=$4
  shift 4
  for _ in $(seq 1 "$tries"); do
    if "$@"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "$name exited; its log ($log) ends with:
$(svc_log_tail "$log")"
    sleep 0.1
  done
  "$@"
}

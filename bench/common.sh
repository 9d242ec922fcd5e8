# Shared by the benchmark scripts (sourced, not run): a work directory and
# the processes started into PIDS are removed at exit; free loopback ports
# and waiting for a listener.
#   WORK_PREFIX=name; source "$(dirname "$0")/common.sh"

WORK=$(mktemp -d "/tmp/kova-${WORK_PREFIX:-bench}.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_port PORT [HOST]: up to 30 s for something to listen there.
wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on ${2:-127.0.0.1}:$1" >&2
  exit 1
}

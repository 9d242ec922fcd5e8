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

# --- The load fixture shared by load.sh and cpu.sh ---------------------------

# site_cert: a self-signed certificate for bench.test in $WORK/site.crt and
# $WORK/site.key. USER_LINE runs nginx workers as the user we are when root.
site_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 7 \
    -subj "/CN=bench.test" -addext "subjectAltName=DNS:bench.test" \
    -keyout "$WORK/site.key" -out "$WORK/site.crt" 2>/dev/null
}
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un);"
# In a user namespace of our own (bench/pgo-train.sh as another user), root
# there cannot switch to other users: nginx then runs as one process.
[ "${KOVA_USERNS:-0}" = 1 ] && USER_LINE="master_process off; user root;"

# The backend's answer: a page of about half a kilobyte, so that the
# response filter has something to read.
BENCH_PAGE='<!DOCTYPE html><html><head><title>bench</title></head><body><h1>Hello</h1><p>A small page for the load test, about half a kilobyte long so that the filter has something to read.</p><form method="post" action="/submit"><input name="q"><input type="submit"></form></body></html>'
GET_PATH="/products/list?category=books&page=2&sort=price"
# The POST: a 300-byte url-encoded form.
BODY=$(python3 -c '
import urllib.parse
fields = [("name", "Jane Example"), ("email", "jane@example.com"), ("city", "Springfield"),
          ("comment", "Looking forward to the meeting next week, thanks for the invitation and the agenda.")]
b = urllib.parse.urlencode(fields)
b += "&note=" + "x" * (300 - len(b) - 6)
print(b, end="")')

# start_backend PORT [COMMAND...]: the nginx backend that answers every
# request with BENCH_PAGE, started through COMMAND (taskset -c 1, say).
start_backend() {
  local port=$1
  shift
  mkdir -p "$WORK/backend"
  cat >"$WORK/backend/nginx.conf" <<CONF
$USER_LINE
worker_processes 1;
pid $WORK/backend/nginx.pid;
error_log $WORK/backend/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/backend/body;
  proxy_temp_path $WORK/backend/proxy;
  fastcgi_temp_path $WORK/backend/fastcgi;
  uwsgi_temp_path $WORK/backend/uwsgi;
  scgi_temp_path $WORK/backend/scgi;
  server {
    listen 127.0.0.1:$port;
    location / {
      default_type text/html;
      return 200 '$BENCH_PAGE';
    }
  }
}
CONF
  "$@" nginx -p "$WORK/backend" -c "$WORK/backend/nginx.conf" -g 'daemon off;' >"$WORK/backend.out" 2>&1 &
  PIDS+=($!)
  wait_port "$port"
}

# write_script FILE METHOD [BODYFILE]: a wrk script for the GET or the POST
# (of BODY, or of the file's content); with STOP_AFTER set in its
# environment, wrk stops after that many answers.
write_script() {
  {
    echo "wrk.method = \"$2\""
    echo 'wrk.headers["Host"] = "bench.test"'
    if [ -n "${3:-}" ]; then
      echo "wrk.body = io.open(\"$3\", \"rb\"):read(\"*a\")"
      echo 'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"'
    elif [ "$2" = POST ]; then
      echo "wrk.body = \"$BODY\""
      echo 'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"'
    else
      echo 'wrk.headers["Referer"] = "http://bench.test/products/list?category=books&page=1"'
    fi
    cat <<'LUA'
-- wrk waits out its duration after a thread stops, so the count ends the process.
local stop_after = tonumber(os.getenv("STOP_AFTER") or "")
local seen = 0
if stop_after then
  response = function()
    seen = seen + 1
    if seen >= stop_after then os.exit(0) end
  end
end
LUA
  } >"$1"
}

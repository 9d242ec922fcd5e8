#!/usr/bin/env bash
# Load test on loopback: kova and, side by side, Debian's nginx as a plain
# reverse proxy, both in front of the same nginx backend serving a small page.
# Runs wrk for a benign GET with a query, a 300-byte url-encoded POST and the
# GET over TLS (same certificate for both) and prints requests/s, p99 latency
# and the kova/nginx ratios.
#
#   bench/load.sh [path/to/kova]
#
# Environment:
#   DURATION=10s CONNECTIONS=64 THREADS=2   wrk's run length, connections, threads
#   PIN=1      one core for the proxy, one for the load: kova and nginx (one
#              worker) run on core 0, wrk (-t1 -c32 unless set) and the
#              backend (one worker) on core 1
#   STRACE=N   also count, with strace -c, the system calls each proxy makes
#              for N requests of each test (after the timed runs) and print
#              them per request
#   CPU=N      also measure, with perf stat, the CPU time each proxy spends
#              on N requests of each test, and print it per request: on a
#              shared machine a steadier comparison than requests per second
#   ROUNDS=K   run the timed tests K times, alternating the servers
#   KOVA_EXTRA further lines for kova's configuration, e.g. the opt-in
#              screening of examples/kova.yml:
#     KOVA_EXTRA=$'ScreenJSON: true\nScreenXML: true\nScreenHeaders: [Referer, Origin]' bench/load.sh
set -euo pipefail

KOVA_BIN=${1:-${KOVA_BIN:-$(dirname "$0")/../build/kova}}
DURATION=${DURATION:-10s}
PIN=${PIN:-0}
STRACE=${STRACE:-0}
CPU=${CPU:-0}
ROUNDS=${ROUNDS:-1}
if [ "$PIN" = 1 ]; then
  CONNECTIONS=${CONNECTIONS:-32}
  THREADS=${THREADS:-1}
  NGINX_WORKERS=1
  # One worker for the one core the backend shares with wrk, whatever the
  # machine's size: a worker per core of the machine would all crowd onto it.
  BACKEND_WORKERS=1
  PROXY_CPU=(taskset -c 0)
  LOAD_CPU=(taskset -c 1)
  [ "$(nproc)" -ge 2 ] || { echo "load.sh: PIN=1 needs two cores" >&2; exit 1; }
else
  CONNECTIONS=${CONNECTIONS:-64}
  THREADS=${THREADS:-2}
  NGINX_WORKERS=auto
  BACKEND_WORKERS=auto
  PROXY_CPU=()
  LOAD_CPU=()
fi
tools=(wrk nginx python3 openssl)
[ "$PIN" = 1 ] && tools+=(taskset)
[ "$STRACE" != 0 ] && tools+=(strace)
[ "$CPU" != 0 ] && tools+=(perf)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool not found" >&2; exit 1; }
done
[ -x "$KOVA_BIN" ] || { echo "load.sh: no kova binary at $KOVA_BIN" >&2; exit 1; }
KOVA_BIN=$(cd "$(dirname "$KOVA_BIN")" && pwd)/$(basename "$KOVA_BIN")

WORK_PREFIX=load
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

BACK=$(free_port); NGX=$(free_port); KOVA=$(free_port); NGXS=$(free_port)
# kova speaks TLS on front addresses ending in :443; a loopback address of its own keeps it apart.
TLSIP="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
site_cert

# nginx_conf name workers servers...: a configuration of its own per instance,
# so that the backend and the baseline proxy can sit on different cores.
nginx_conf() {
  local name=$1 workers=$2
  shift 2
  mkdir -p "$WORK/$name"
  cat >"$WORK/$name/nginx.conf" <<CONF
$USER_LINE
worker_processes $workers;
pid $WORK/$name/nginx.pid;
error_log $WORK/$name/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/$name/body;
  proxy_temp_path $WORK/$name/proxy;
  fastcgi_temp_path $WORK/$name/fastcgi;
  uwsgi_temp_path $WORK/$name/uwsgi;
  scgi_temp_path $WORK/$name/scgi;
  upstream backend { server 127.0.0.1:$BACK; keepalive 64; }
  $*
}
CONF
}
PROXY_LOCATION="location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }"
nginx_conf backend "${BACKEND_WORKERS}" "server {
    listen 127.0.0.1:$BACK;
    location / {
      default_type text/html;
      return 200 '$BENCH_PAGE';
    }
  }"
nginx_conf proxy "$NGINX_WORKERS" "server {
    listen 127.0.0.1:$NGXS ssl;
    ssl_certificate $WORK/site.crt;
    ssl_certificate_key $WORK/site.key;
    $PROXY_LOCATION
  }
  server {
    listen 127.0.0.1:$NGX;
    $PROXY_LOCATION
  }"
"${LOAD_CPU[@]}" nginx -p "$WORK/backend" -c "$WORK/backend/nginx.conf" -g 'daemon off;' >"$WORK/backend.out" 2>&1 &
PIDS+=($!)
"${PROXY_CPU[@]}" nginx -p "$WORK/proxy" -c "$WORK/proxy/nginx.conf" -g 'daemon off;' >"$WORK/proxy.out" 2>&1 &
NGINX_PID=$!
PIDS+=($NGINX_PID)

cat >"$WORK/kova.yml" <<CONF
AutoCert: false
AlwaysHTTPS: false
Routes:
    127.0.0.1:$KOVA->127.0.0.1:$BACK: bench.test
    $TLSIP:443->127.0.0.1:$BACK: bench.test
Certs:
    bench.test: $WORK/site.crt, $WORK/site.key
Methods: [GET, POST, HEAD]
CSRFSecret: "-"
${KOVA_EXTRA:-}
CONF
(cd "$WORK" && exec "${PROXY_CPU[@]}" "$KOVA_BIN" -f "$WORK/kova.yml" >/dev/null 2>&1) &
KOVA_PID=$!
PIDS+=($KOVA_PID)
wait_port "$BACK"; wait_port "$NGX"; wait_port "$KOVA"; wait_port "$NGXS"; wait_port 443 "$TLSIP"

write_script "$WORK/get.lua" GET
write_script "$WORK/post.lua" POST

url_of() {  # test server
  case "$1-$2" in
    TLSGET-nginx) echo "https://127.0.0.1:$NGXS" ;;
    TLSGET-kova) echo "https://$TLSIP:443" ;;
    *-nginx) echo "http://127.0.0.1:$NGX" ;;
    *) echo "http://127.0.0.1:$KOVA" ;;
  esac
}
script_of() { [ "$1" = POST ] && echo "$WORK/post.lua" || echo "$WORK/get.lua"; }

run() {  # test server -> "rps p99 notes"
  local out
  out=$("${LOAD_CPU[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$(script_of "$1")" \
    "$(url_of "$1" "$2")$GET_PATH")
  local rps p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr '\n' ' ' || true)
  echo "$rps $p99 $errs"
}

# p99 in milliseconds from wrk's "1.23ms" / "456.00us" / "1.02s".
to_ms() {
  python3 -c 'import sys, re
m = re.fullmatch(r"([\d.]+)(us|ms|s)", sys.argv[1])
scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
print(f"{float(m[1]) * scale[m[2]]:.3f}" if m else "nan")' "$1"
}

# Warm both up so that connection pools and caches are filled.
for server in nginx kova; do
  "${LOAD_CPU[@]}" wrk -t1 -c8 -d2s -s "$WORK/get.lua" "$(url_of GET $server)/" >/dev/null
  "${LOAD_CPU[@]}" wrk -t1 -c8 -d2s -s "$WORK/get.lua" "$(url_of TLSGET $server)/" >/dev/null
done

layout="unpinned"
[ "$PIN" = 1 ] && layout="proxies on core 0, wrk and backend on core 1"
printf "body of the POST: %d bytes; wrk -t%s -c%s -d%s; %s cores, %s\n" "${#BODY}" "$THREADS" "$CONNECTIONS" \
  "$DURATION" "$(nproc)" "$layout"
printf "%-6s %-7s %14s %10s   %s\n" test server "requests/s" p99 notes
declare -A RPS P99
for round in $(seq 1 "$ROUNDS"); do
  for test in GET POST TLSGET; do
    for server in nginx kova; do
      read -r rps p99 notes <<<"$(run "$test" "$server")"
      RPS[$test-$server]="${RPS[$test-$server]:-} $rps"
      P99[$test-$server]="${P99[$test-$server]:-} $(to_ms "$p99")"
      printf "%-6s %-7s %14s %10s   %s\n" "$test" "$server" "$rps" "$p99" "${notes:-}"
    done
  done
done

# Ratios of the medians over the rounds.
echo
printf "%-6s %18s %18s\n" test "kova/nginx rps" "kova/nginx p99"
for test in GET POST TLSGET; do
  python3 - "${RPS[$test-kova]}" "${RPS[$test-nginx]}" "${P99[$test-kova]}" "${P99[$test-nginx]}" "$test" <<'PY'
import statistics, sys
med = lambda s: statistics.median(float(x) for x in s.split())
kr, nr, kp, np_, name = sys.argv[1:]
print(f"{name:<6} {med(kr) / med(nr):18.2f} {med(kp) / med(np_):18.2f}")
PY
done

nginx_worker() { pgrep -P "$NGINX_PID" | head -1; }
# count_for TOOL... -- test server N: runs the tool on the proxy's process
# while wrk sends N requests of the test, then stops it with SIGINT.
count_for() {
  local tool=() test server n pid
  while [ "$1" != -- ]; do tool+=("$1"); shift; done
  test=$2 server=$3 n=$4
  pid=$KOVA_PID
  [ "$server" = nginx ] && pid=$(nginx_worker)
  "${tool[@]}" -p "$pid" 2>/dev/null &
  local tpid=$!
  sleep 1
  STOP_AFTER=$n "${LOAD_CPU[@]}" wrk -t1 -c"$CONNECTIONS" -d60s -s "$(script_of "$test")" \
    "$(url_of "$test" "$server")$GET_PATH" >/dev/null
  kill -INT "$tpid"
  wait "$tpid" 2>/dev/null || true
}

if [ "$CPU" != 0 ]; then
  echo
  printf "CPU time per request (perf stat over %s requests each), microseconds\n" "$CPU"
  printf "%-6s %10s %10s %12s\n" test nginx kova kova/nginx
  for test in GET POST TLSGET; do
    declare -A US=()
    for server in nginx kova; do
      count_for perf stat -e task-clock -x, -o "$WORK/perf.txt" -- "$test" "$server" "$CPU"
      US[$server]=$(awk -F, -v n="$CPU" '/task-clock/ {printf "%.1f", $1 * 1000 / n}' "$WORK/perf.txt")
    done
    printf "%-6s %10s %10s %12s\n" "$test" "${US[nginx]}" "${US[kova]}" \
      "$(python3 -c 'import sys; print(f"{float(sys.argv[2]) / float(sys.argv[1]):.2f}")' "${US[nginx]}" "${US[kova]}")"
  done
fi

[ "$STRACE" = 0 ] && exit 0

# System calls per request: strace -c follows every thread of the proxy while
# wrk sends STRACE requests of one test, then stops.
echo
printf "system calls per request (strace -c over about %s requests each)\n" "$STRACE"
printf "%-6s %-7s %10s   %s\n" test server "calls/req" "top calls per request"
for test in GET POST TLSGET; do
  for server in nginx kova; do
    count_for strace -f -c -o "$WORK/strace.txt" -- "$test" "$server" "$STRACE"
    python3 - "$WORK/strace.txt" "$STRACE" "$test" "$server" <<'PY'
import sys
path, reqs, test, server = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
calls = {}
for line in open(path):
    f = line.split()
    # "% time seconds usecs/call calls [errors] syscall"
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        calls[f[-1]] = int(f[3])
total = sum(calls.values())
top = sorted(calls.items(), key=lambda kv: -kv[1])[:6]
print(f"{test:<6} {server:<7} {total / reqs:10.2f}   " + " ".join(f"{k} {v / reqs:.2f}" for k, v in top))
PY
  done
done

#!/usr/bin/env bash
# Load test on loopback: kova and, side by side, Debian's nginx as a plain
# reverse proxy, both in front of the same nginx backend serving a small page.
# Runs wrk for a benign GET with a query, a 300-byte url-encoded POST and the
# GET over TLS (same certificate for both), then h2load for the GET over
# HTTP/2 (nginx with http2 on its TLS port, kova with HTTP2: true; both speak
# HTTP/1.1 to the backend), and prints requests/s, p99 latency and the
# kova/nginx ratios.
#
#   bench/load.sh [path/to/kova]
#
# Environment:
#   DURATION=10s CONNECTIONS=64 THREADS=2   wrk's run length, connections, threads
#              (h2load's too)
#   H2_STREAMS=10  streams in flight per HTTP/2 connection (h2load -m)
#   PIN=1      one core for the proxy, one for the load: kova and nginx (one
#              worker) run on core 0, wrk (-t1 -c32 unless set) and the
#              backend (one worker) on core 1
#   CORES=N    the multi-core layout: kova with N event loops and nginx with
#              N workers share cores 0..N-1 (loaded one at a time), the
#              backend (N workers) has cores N..2N-1 and wrk (-tN, 32
#              connections per core unless set) cores 2N..3N-1
#   STRACE=N   also count, with strace -c, the system calls each proxy makes
#              for N requests of each test (after the timed runs) and print
#              them per request
#   CPU=N      also measure, with perf stat, the CPU time each proxy spends
#              on N requests of each test, and print it per request: on a
#              shared machine a steadier comparison than requests per second
#   ROUNDS=K   run the timed tests K times, alternating the servers
#   TOGETHER=1 with PIN=1, on four cores: nginx and kova are loaded at the
#              same time, each with a core for itself and one for its wrk
#              and backend (cores 0 and 1, 2 and 3; the pairs change places
#              every round), so that a busy phase of the machine falls on
#              both alike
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
TOGETHER=${TOGETHER:-0}
# Each pair of cores runs one proxy of each kind (only one of them loaded at
# a time) and the backend both are in front of: "proxy core:load core", or
# ":" unpinned.
CORES=${CORES:-0}
KOVA_LOOPS=""
# The cores of a range "first-last" of N from FIRST.
span() { echo "$1-$(($1 + $2 - 1))"; }
declare -A BACKCORE
if [ "$CORES" != 0 ]; then
  [ "$PIN" = 1 ] || [ "$TOGETHER" = 1 ] && { echo "load.sh: CORES=N is a layout of its own, without PIN or TOGETHER" >&2; exit 1; }
  [ "$(nproc)" -ge $((3 * CORES)) ] || { echo "load.sh: CORES=$CORES needs $((3 * CORES)) cores" >&2; exit 1; }
  CONNECTIONS=${CONNECTIONS:-$((32 * CORES))}
  THREADS=${THREADS:-$CORES}
  NGINX_WORKERS=$CORES
  BACKEND_WORKERS=$CORES
  KOVA_LOOPS="EventLoops: $CORES"
  PAIRS=("$(span 0 "$CORES"):$(span $((2 * CORES)) "$CORES")")
  BACKCORE[0]=$(span "$CORES" "$CORES")
elif [ "$PIN" = 1 ]; then
  CONNECTIONS=${CONNECTIONS:-32}
  THREADS=${THREADS:-1}
  NGINX_WORKERS=1
  # One worker for the one core the backend shares with wrk, whatever the
  # machine's size: a worker per core of the machine would all crowd onto it.
  BACKEND_WORKERS=1
  PAIRS=("0:1")
  [ "$TOGETHER" = 1 ] && PAIRS+=("2:3")
  [ "$(nproc)" -ge $((2 * ${#PAIRS[@]})) ] ||
    { echo "load.sh: PIN=1 needs $((2 * ${#PAIRS[@]})) cores" >&2; exit 1; }
else
  [ "$TOGETHER" = 1 ] && { echo "load.sh: TOGETHER=1 needs PIN=1" >&2; exit 1; }
  CONNECTIONS=${CONNECTIONS:-64}
  THREADS=${THREADS:-2}
  NGINX_WORKERS=auto
  BACKEND_WORKERS=auto
  PAIRS=(":")
fi
# pin CORE: PINNED, the prefix that runs a command on that core (none for "").
pin() {
  PINNED=()
  [ -n "$1" ] && PINNED=(taskset -c "$1")
  return 0
}
H2_STREAMS=${H2_STREAMS:-10}
tools=(wrk h2load nginx python3 openssl)
[ "$PIN" = 1 ] || [ "$CORES" != 0 ] && tools+=(taskset)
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

site_cert

# nginx_conf name workers backend-port servers...: a configuration of its own
# per instance, so that backends and baseline proxies can sit on different cores.
nginx_conf() {
  local name=$1 workers=$2 back=$3
  shift 3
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
  upstream backend { server 127.0.0.1:$back; keepalive 64; }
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

# Per pair p: the backend, nginx (plain and TLS port) and kova (plain port,
# and a loopback address of its own for TLS: kova speaks TLS on front
# addresses ending in :443).
declare -A NGX NGXS NGXH2 KOVA TLSIP NGINX_PID KOVA_PID
start_pair() {
  local p=$1 proxy=${PAIRS[$1]%%:*} load=${PAIRS[$1]##*:}
  local back
  back=$(free_port)
  NGX[$p]=$(free_port); NGXS[$p]=$(free_port); NGXH2[$p]=$(free_port); KOVA[$p]=$(free_port)
  TLSIP[$p]="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((p + 2))"
  nginx_conf "backend$p" "$BACKEND_WORKERS" "$back" "server {
    listen 127.0.0.1:$back;
    location / {
      default_type text/html;
      return 200 '$BENCH_PAGE';
    }
  }"
  nginx_conf "proxy$p" "$NGINX_WORKERS" "$back" "server {
    listen 127.0.0.1:${NGXS[$p]} ssl;
    ssl_certificate $WORK/site.crt;
    ssl_certificate_key $WORK/site.key;
    $PROXY_LOCATION
  }
  server {
    listen 127.0.0.1:${NGXH2[$p]} ssl http2;
    # nginx ends an HTTP/2 connection after 1000 requests by default, and
    # h2load does not open another: kova sets no such limit.
    keepalive_requests 100000000;
    ssl_certificate $WORK/site.crt;
    ssl_certificate_key $WORK/site.key;
    $PROXY_LOCATION
  }
  server {
    listen 127.0.0.1:${NGX[$p]};
    $PROXY_LOCATION
  }"
  pin "${BACKCORE[$p]:-$load}"
  "${PINNED[@]}" nginx -p "$WORK/backend$p" -c "$WORK/backend$p/nginx.conf" -g 'daemon off;' >"$WORK/backend$p.out" 2>&1 &
  PIDS+=($!)
  pin "$proxy"
  "${PINNED[@]}" nginx -p "$WORK/proxy$p" -c "$WORK/proxy$p/nginx.conf" -g 'daemon off;' >"$WORK/proxy$p.out" 2>&1 &
  NGINX_PID[$p]=$!
  PIDS+=($!)
  mkdir -p "$WORK/kova$p"
  cat >"$WORK/kova$p/kova.yml" <<CONF
AutoCert: false
AlwaysHTTPS: false
Routes:
    127.0.0.1:${KOVA[$p]}->127.0.0.1:$back: bench.test
    ${TLSIP[$p]}:443->127.0.0.1:$back: bench.test
Certs:
    bench.test: $WORK/site.crt, $WORK/site.key
Methods: [GET, POST, HEAD]
CSRFSecret: "-"
HTTP2: true
$KOVA_LOOPS
${KOVA_EXTRA:-}
CONF
  (cd "$WORK/kova$p" && exec "${PINNED[@]}" "$KOVA_BIN" -f "$WORK/kova$p/kova.yml" >/dev/null 2>&1) &
  KOVA_PID[$p]=$!
  PIDS+=($!)
  wait_port "$back"; wait_port "${NGX[$p]}"; wait_port "${KOVA[$p]}"; wait_port "${NGXS[$p]}"; wait_port 443 "${TLSIP[$p]}"
}
for p in "${!PAIRS[@]}"; do start_pair "$p"; done

write_script "$WORK/get.lua" GET
write_script "$WORK/post.lua" POST

url_of() {  # test server pair
  case "$1-$2" in
    TLSGET-nginx) echo "https://127.0.0.1:${NGXS[$3]}" ;;
    TLSGET-kova | H2GET-kova) echo "https://${TLSIP[$3]}:443" ;;
    H2GET-nginx) echo "https://127.0.0.1:${NGXH2[$3]}" ;;
    *-nginx) echo "http://127.0.0.1:${NGX[$3]}" ;;
    *) echo "http://127.0.0.1:${KOVA[$3]}" ;;
  esac
}
script_of() { [ "$1" = POST ] && echo "$WORK/post.lua" || echo "$WORK/get.lua"; }
load_of() { pin "${PAIRS[$1]##*:}"; }  # pair: PINNED for its wrk

# h2load over HTTP/2: requests/s from its summary, p99 from its log of
# every request (start, status, microseconds).
run_h2() {  # server pair -> "rps p99 notes"
  local out log="$WORK/h2load.$1.$2.log"
  load_of "$2"
  out=$("${PINNED[@]}" h2load -t"$THREADS" -c"$CONNECTIONS" -m"$H2_STREAMS" -D"${DURATION%s}" \
    -H ':authority: bench.test' --log-file="$log" "$(url_of H2GET "$1" "$2")$GET_PATH")
  python3 - "$log" "$out" <<'PY'
import statistics, sys
durations, bad = [], 0
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) >= 3:
        durations.append(int(f[2]))
        bad += not f[1].startswith("2")
durations.sort()
p99 = durations[int(len(durations) * 0.99)] / 1000 if durations else float("nan")
rps = next((l.split()[3] for l in sys.argv[2].splitlines() if l.startswith("finished in")), "nan")
failed = next((l for l in sys.argv[2].splitlines() if l.startswith("requests:")), "")
notes = (f"Non-2xx {bad} " if bad else "") + ("" if " 0 failed" in failed else failed)
print(f"{rps} {p99:.2f}ms {notes}")
PY
}

run() {  # test server pair -> "rps p99 notes"
  local out
  [ "$1" = H2GET ] && { run_h2 "$2" "$3"; return; }
  load_of "$3"
  out=$("${PINNED[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$(script_of "$1")" \
    "$(url_of "$1" "$2" "$3")$GET_PATH")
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

# Warm every proxy up so that connection pools and caches are filled.
for p in "${!PAIRS[@]}"; do
  load_of "$p"
  for server in nginx kova; do
    "${PINNED[@]}" wrk -t1 -c8 -d2s -s "$WORK/get.lua" "$(url_of GET $server "$p")/" >/dev/null
    "${PINNED[@]}" wrk -t1 -c8 -d2s -s "$WORK/get.lua" "$(url_of TLSGET $server "$p")/" >/dev/null
    "${PINNED[@]}" h2load -c8 -m"$H2_STREAMS" -D2 -H ':authority: bench.test' "$(url_of H2GET $server "$p")/" >/dev/null
  done
done

layout="unpinned"
[ "$PIN" = 1 ] && layout="proxies on core 0, wrk and backend on core 1"
[ "$CORES" != 0 ] && layout="proxies on cores ${PAIRS[0]%%:*}, backend on ${BACKCORE[0]}, wrk on ${PAIRS[0]##*:}"
[ "$TOGETHER" = 1 ] && layout="both loaded at once, one proxy on core 0 (wrk and backend on 1), the other on 2 (3)"
printf "body of the POST: %d bytes; wrk -t%s -c%s -d%s; %s cores, %s\n" "${#BODY}" "$THREADS" "$CONNECTIONS" \
  "$DURATION" "$(nproc)" "$layout"
printf "%-6s %-7s %5s %14s %10s   %s\n" test server cores "requests/s" p99 notes
declare -A RPS P99
record() {  # test server pair "rps p99 notes"
  local rps p99 notes
  read -r rps p99 notes <<<"$4"
  RPS[$1-$2]="${RPS[$1-$2]:-} $rps"
  P99[$1-$2]="${P99[$1-$2]:-} $(to_ms "$p99")"
  printf "%-6s %-7s %5s %14s %10s   %s\n" "$1" "$2" "${PAIRS[$3]}" "$rps" "$p99" "${notes:-}"
}
for round in $(seq 1 "$ROUNDS"); do
  for test in GET POST TLSGET H2GET; do
    if [ "$TOGETHER" = 1 ]; then
      # Both at once, on pairs that change places every round.
      np=$((round % 2)) kp=$(((round + 1) % 2))
      run "$test" nginx "$np" >"$WORK/together.nginx" &
      run "$test" kova "$kp" >"$WORK/together.kova"
      wait $!
      record "$test" nginx "$np" "$(cat "$WORK/together.nginx")"
      record "$test" kova "$kp" "$(cat "$WORK/together.kova")"
    else
      for server in nginx kova; do record "$test" "$server" 0 "$(run "$test" "$server" 0)"; done
    fi
  done
done

# Ratios of the medians over the rounds.
echo
printf "%-6s %18s %18s\n" test "kova/nginx rps" "kova/nginx p99"
for test in GET POST TLSGET H2GET; do
  python3 - "${RPS[$test-kova]}" "${RPS[$test-nginx]}" "${P99[$test-kova]}" "${P99[$test-nginx]}" "$test" <<'PY'
import statistics, sys
med = lambda s: statistics.median(float(x) for x in s.split())
kr, nr, kp, np_, name = sys.argv[1:]
print(f"{name:<6} {med(kr) / med(nr):18.2f} {med(kp) / med(np_):18.2f}")
PY
done

# The counts are taken on the first pair, one proxy at a time.
# All of nginx's workers, as a list for perf -p and strace -p.
nginx_worker() { pgrep -P "${NGINX_PID[0]}" | paste -sd, -; }
# count_for TOOL... -- test server N: runs the tool on the proxy's process
# while wrk sends N requests of the test, then stops it with SIGINT.
count_for() {
  local tool=() test server n pid
  while [ "$1" != -- ]; do tool+=("$1"); shift; done
  test=$2 server=$3 n=$4
  pid=${KOVA_PID[0]}
  [ "$server" = nginx ] && pid=$(nginx_worker)
  "${tool[@]}" -p "$pid" 2>/dev/null &
  local tpid=$!
  sleep 1
  load_of 0
  # Each of wrk's threads counts its own answers and the first to reach its
  # share ends the run, so with threads that keep pace the total is about n.
  STOP_AFTER=$((n / THREADS)) "${PINNED[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d60s -s "$(script_of "$test")" \
    "$(url_of "$test" "$server" 0)$GET_PATH" >/dev/null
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

#!/usr/bin/env bash
# CPU time per request of one or more kova builds, side by side: each build
# runs in front of the same nginx backend, pinned to core 0 (wrk and the
# backend on core 1), and perf stat counts its task-clock while wrk sends a
# fixed number of requests. CPU per request holds up on a busy machine far
# better than requests per second, so this is the figure to compare builds by.
#
#   bench/cpu.sh build/kova /tmp/kova-before [...]
#   bench/cpu.sh nginx build/kova      # "nginx": nginx as a plain reverse proxy
#
# Environment:
#   REQUESTS=20000   requests per measurement
#   ROUNDS=3         measurements per build and test, alternating the builds;
#                    the median is printed
#   TESTS="GET POST TLSGET"   FORM5M adds a 5 MB url-encoded comment form,
#                    posted FORM_REQUESTS=40 times over 4 connections after
#                    the literal database has been compiled
#   PROFILE=dir      also record a perf profile of each build and test (one
#                    more run, not counted) and write the flat report of
#                    each to dir/<test>-<build index>.txt
#   TOGETHER=1       measure the builds at the same time instead of in turn:
#                    each gets its own wrk for TOGETHER_SECONDS=5 and all share core
#                    0, so that a busy phase of the machine falls on all of
#                    them alike. The figure to compare builds by on a noisy
#                    machine (not nginx: its load differs)
#   EXTRA="Analysers: all"   lines added to every build's kova.yml (a build
#                    that knows no such key ignores it), e.g. the detection
#                    settings of the example profile:
#                    EXTRA=$'Analysers: all\nSanitize: false' bench/cpu.sh build/kova /tmp/kova-before
#   INSTRUCTIONS=1   count user-space instructions per request instead
#                    (callgrind; REQUESTS defaults to 2000, one round): the
#                    same figure on every run, the kernel's part left out;
#                    CALLGRIND_DIR=dir keeps each count as dir/<test>-<build
#                    index>.callgrind, for callgrind_annotate
set -euo pipefail

INSTRUCTIONS=${INSTRUCTIONS:-0}
TOGETHER=${TOGETHER:-0}
if [ "$INSTRUCTIONS" = 1 ]; then
  REQUESTS=${REQUESTS:-2000}
  ROUNDS=${ROUNDS:-1}
  for tool in valgrind callgrind_control; do
    command -v "$tool" >/dev/null || { echo "cpu.sh: $tool not found" >&2; exit 1; }
  done
fi
REQUESTS=${REQUESTS:-20000}
ROUNDS=${ROUNDS:-3}
SECONDS_TOGETHER=${TOGETHER_SECONDS:-5}
TESTS=${TESTS:-GET POST TLSGET}
FORM_REQUESTS=${FORM_REQUESTS:-40}
[ $# -ge 1 ] || { echo "usage: bench/cpu.sh kova [kova...]" >&2; exit 1; }
for tool in wrk nginx perf taskset openssl python3; do
  command -v "$tool" >/dev/null || { echo "cpu.sh: $tool not found" >&2; exit 1; }
done
[ "$(nproc)" -ge 2 ] || { echo "cpu.sh: needs two cores" >&2; exit 1; }

WORK_PREFIX=cpu
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

BACK=$(free_port)
site_cert
start_backend "$BACK" taskset -c 1

# One kova per build, each on a plain port and a TLS address of its own.
declare -a BINS PLAIN TLSIP KPID
i=0
for bin in "$@"; do
  PLAIN[i]=$(free_port)
  TLSIP[i]="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((i + 2))"
  mkdir -p "$WORK/kova$i"
  if [ "$bin" = nginx ] && [ "$INSTRUCTIONS" = 1 ]; then
    echo "cpu.sh: INSTRUCTIONS=1 counts kova builds only" >&2
    exit 1
  fi
  if [ "$bin" = nginx ]; then
    # The baseline: nginx as a plain reverse proxy, one worker, measured as kova is.
    BINS[i]=nginx
    cat >"$WORK/kova$i/nginx.conf" <<CONF
$USER_LINE
worker_processes 1;
pid $WORK/kova$i/nginx.pid;
error_log $WORK/kova$i/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/kova$i/body;
  proxy_temp_path $WORK/kova$i/proxy;
  upstream backend { server 127.0.0.1:$BACK; keepalive 64; }
  server {
    listen 127.0.0.1:${PLAIN[i]};
    listen ${TLSIP[i]}:443 ssl;
    ssl_certificate $WORK/site.crt;
    ssl_certificate_key $WORK/site.key;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }
}
CONF
    taskset -c 0 nginx -p "$WORK/kova$i" -c "$WORK/kova$i/nginx.conf" -g 'daemon off;' >"$WORK/kova$i/out" 2>&1 &
    PIDS+=($!)
    wait_port "${PLAIN[i]}"; wait_port 443 "${TLSIP[i]}"
    KPID[i]=$(pgrep -P "$!" | head -1)
    i=$((i + 1))
    continue
  fi
  [ -x "$bin" ] || { echo "cpu.sh: no kova binary at $bin" >&2; exit 1; }
  BINS[i]=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
  cat >"$WORK/kova$i/kova.yml" <<CONF
AutoCert: false
AlwaysHTTPS: false
Routes:
    127.0.0.1:${PLAIN[i]}->127.0.0.1:$BACK: bench.test
    ${TLSIP[i]}:443->127.0.0.1:$BACK: bench.test
Certs:
    bench.test: $WORK/site.crt, $WORK/site.key
Methods: [GET, POST, HEAD]
CSRFSecret: "-"
${EXTRA:-}
CONF
  if [ "$INSTRUCTIONS" = 1 ]; then
    (cd "$WORK/kova$i" && exec taskset -c 0 valgrind --tool=callgrind --instr-atstart=no \
      --callgrind-out-file="$WORK/kova$i/callgrind.out" "${BINS[i]}" -f "$WORK/kova$i/kova.yml" >/dev/null 2>&1) &
  else
    (cd "$WORK/kova$i" && exec taskset -c 0 "${BINS[i]}" -f "$WORK/kova$i/kova.yml" >/dev/null 2>&1) &
  fi
  KPID[i]=$!
  PIDS+=($!)
  wait_port "${PLAIN[i]}"; wait_port 443 "${TLSIP[i]}"
  i=$((i + 1))
done

write_script "$WORK/GET.lua" GET
write_script "$WORK/POST.lua" POST
# Comment words as a form sends them: "+" for spaces, now and then "%2C+".
python3 - "$WORK/form5m.txt" <<'PY'
import random, sys
words = ["order", "delivery", "parcel", "thank", "you", "quick", "arrived", "Tuesday", "well", "wrapped",
         "everything", "was", "in", "two", "shirts", "size", "trousers", "belt", "week", "before", "kind",
         "regards", "street", "number", "city", "postcode", "phone", "evening", "please", "call", "invoice"]
rng = random.Random(7)
out, n = ["comment="], 8
while n < 5 << 20:
    w = ("%2C+" if rng.random() < 1 / 16 else "+") + rng.choice(words)
    out.append(w)
    n += len(w)
open(sys.argv[1], "w").write("".join(out)[: 5 << 20])
PY
write_script "$WORK/FORM5M.lua" POST "$WORK/form5m.txt"

url_of() {  # test index
  case "$1" in
    TLSGET) echo "https://${TLSIP[$2]}:443$GET_PATH" ;;
    *) echo "http://127.0.0.1:${PLAIN[$2]}$GET_PATH" ;;
  esac
}
script_of() {
  case "$1" in
    POST | FORM5M) echo "$WORK/$1.lua" ;;
    *) echo "$WORK/GET.lua" ;;
  esac
}
requests_of() { [ "$1" = FORM5M ] && echo "$FORM_REQUESTS" || echo "$REQUESTS"; }
connections_of() { [ "$1" = FORM5M ] && echo 4 || echo 32; }

# Warm-up: pools, caches and TLS sessions; for the large form also the
# literal database, whose compile must not be counted.
for j in "${!BINS[@]}"; do
  for test in $TESTS; do
    taskset -c 1 wrk -t1 -c"$(connections_of "$test")" -d1s -s "$(script_of "$test")" "$(url_of "$test" "$j")" >/dev/null
  done
done
if [[ " $TESTS " == *" FORM5M "* ]]; then
  for j in "${!BINS[@]}"; do
    [ "${BINS[j]}" = nginx ] && continue
    for _ in $(seq 1 60); do
      [ "$(grep -lx kova-literals /proc/"${KPID[j]}"/task/*/comm 2>/dev/null)" ] && break
      sleep 0.5
    done
  done
  sleep 8  # the compile: a few seconds at a low priority
fi

# measure test index -> microseconds of kova CPU per request
measure() {
  local out ms
  perf stat -e task-clock -x, -o "$WORK/perf.txt" -p "${KPID[$2]}" &
  local ppid=$!
  sleep 0.3
  local n
  n=$(requests_of "$1")
  STOP_AFTER=$n taskset -c 1 wrk -t1 -c"$(connections_of "$1")" -d120s -s "$(script_of "$1")" "$(url_of "$1" "$2")" >/dev/null
  kill -INT "$ppid"
  wait "$ppid" 2>/dev/null || true
  ms=$(awk -F, '/task-clock/ {print $1}' "$WORK/perf.txt")
  python3 -c "import sys; print(f'{float(sys.argv[1]) * 1000 / int(sys.argv[2]):.1f}')" "$ms" "$n"
}

# instructions test index -> user-space instructions per request, counted
# by callgrind while the requests are served
instructions() {
  local n dumps
  n=$(requests_of "$1")
  callgrind_control -i on "${KPID[$2]}" >/dev/null
  STOP_AFTER=$n taskset -c 1 wrk -t1 -c8 -d600s -s "$(script_of "$1")" "$(url_of "$1" "$2")" >/dev/null
  callgrind_control -i off "${KPID[$2]}" >/dev/null
  dumps=$(ls "$WORK/kova$2"/callgrind.out* 2>/dev/null | wc -l)
  callgrind_control -d "${KPID[$2]}" >/dev/null
  for _ in $(seq 1 100); do
    [ "$(ls "$WORK/kova$2"/callgrind.out* 2>/dev/null | wc -l)" -gt "$dumps" ] && break
    sleep 0.1
  done
  local latest
  latest=$(ls -t "$WORK/kova$2"/callgrind.out* | head -1)
  callgrind_control -z "${KPID[$2]}" >/dev/null
  if [ -n "${CALLGRIND_DIR:-}" ]; then cp "$latest" "$CALLGRIND_DIR/$1-$2.callgrind"; fi
  awk -v n="$n" '/^totals:/ {print int($2 / n); exit}' "$latest"
}

# together test -> microseconds of CPU per request of every build, measured
# at the same time, one per line
together() {
  local j
  for j in "${!BINS[@]}"; do
    perf stat -e task-clock -x, -o "$WORK/perf$j.txt" -p "${KPID[j]}" &
    SPID[j]=$!
  done
  sleep 0.3
  for j in "${!BINS[@]}"; do
    taskset -c 1 wrk -t1 -c"$(connections_of "$1")" -d"${SECONDS_TOGETHER}s" -s "$(script_of "$1")" \
      "$(url_of "$1" "$j")" >"$WORK/wrk$j.txt" &
    WPID[j]=$!
  done
  for j in "${!BINS[@]}"; do wait "${WPID[j]}"; done
  for j in "${!BINS[@]}"; do
    kill -INT "${SPID[j]}"
    wait "${SPID[j]}" 2>/dev/null || true
    python3 -c "import sys; print(f'{float(sys.argv[1]) * 1000 / int(sys.argv[2]):.1f}')" \
      "$(awk -F, '/task-clock/ {print $1}' "$WORK/perf$j.txt")" "$(awk '/requests in/ {print $1}' "$WORK/wrk$j.txt")"
  done
}

if [ -n "${PROFILE:-}" ]; then
  mkdir -p "$PROFILE"
  for test in $TESTS; do
    for j in "${!BINS[@]}"; do
      perf record -F 2999 -o "$WORK/perf.data" -p "${KPID[j]}" 2>/dev/null &
      ppid=$!
      sleep 0.3
      STOP_AFTER=$(requests_of "$test") taskset -c 1 wrk -t1 -c"$(connections_of "$test")" -d120s \
        -s "$(script_of "$test")" "$(url_of "$test" "$j")" >/dev/null
      kill -INT "$ppid"
      wait "$ppid" 2>/dev/null || true
      for sort in dso dso,symbol; do
        perf report -i "$WORK/perf.data" --no-children --sort "$sort" --percent-limit 0.3 --stdio \
          2>/dev/null | grep -v '^[#]' | grep -v '^$' | sed -E 's/ +-? +-? *$//' | cut -c1-160 || true
        echo
      done >"$PROFILE/$test-$j.txt"
    done
  done
fi

declare -A CPU
declare -a SPID WPID
for _ in $(seq 1 "$ROUNDS"); do
  for test in $TESTS; do
    if [ "$TOGETHER" = 1 ]; then
      mapfile -t figures < <(together "$test")
      for j in "${!BINS[@]}"; do CPU[$test-$j]="${CPU[$test-$j]:-} ${figures[j]}"; done
      continue
    fi
    for j in "${!BINS[@]}"; do
      if [ "$INSTRUCTIONS" = 1 ]; then
        CPU[$test-$j]="${CPU[$test-$j]:-} $(instructions "$test" "$j")"
      else
        CPU[$test-$j]="${CPU[$test-$j]:-} $(measure "$test" "$j")"
      fi
    done
  done
done

if [ "$INSTRUCTIONS" = 1 ]; then
  printf "User-space instructions per request (callgrind, %s requests; wrk -t1 -c8)\n" "$REQUESTS"
elif [ "$TOGETHER" = 1 ]; then
  printf "CPU per request, microseconds (median of %s runs of %s s, all builds at once on core 0)\n" \
    "$ROUNDS" "$SECONDS_TOGETHER"
else
  printf "CPU per request, microseconds (median of %s runs of %s requests, %s for FORM5M; wrk -t1 -c32)\n" \
    "$ROUNDS" "$REQUESTS" "$FORM_REQUESTS"
fi
printf "%-7s" test
for j in "${!BINS[@]}"; do
  name=nginx
  [ "${BINS[j]}" = nginx ] || name="$(basename "$(dirname "${BINS[j]}")")/$(basename "${BINS[j]}")"
  printf " %28s" "$name"
done
echo
for test in $TESTS; do
  printf "%-7s" "$test"
  for j in "${!BINS[@]}"; do
    printf " %28s" "$(python3 -c 'import statistics, sys; d = int(sys.argv[1]); v = [float(x) for x in sys.argv[2:]]; print(f"{statistics.median(v):.{d}f} ({min(v):.{d}f}-{max(v):.{d}f})")' "$([ "$INSTRUCTIONS" = 1 ] && echo 0 || echo 1)" ${CPU[$test-$j]})"
  done
  echo
done

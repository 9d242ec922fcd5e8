#!/usr/bin/env bash
# Load test on loopback: kova and, side by side, Debian's nginx as a plain
# reverse proxy, both in front of the same nginx backend serving a small page.
# Runs wrk for a benign GET with a query, a 300-byte url-encoded POST and the
# GET over TLS (same certificate for both) and prints requests/s, p99 latency
# and the kova/nginx ratio.
#
#   bench/load.sh [path/to/kova]      (env: DURATION=10s CONNECTIONS=64 THREADS=2)
#
# KOVA_EXTRA holds further lines for kova's configuration, e.g. the opt-in
# screening of examples/kova.yml:
#   KOVA_EXTRA=$'ScreenJSON: true\nScreenXML: true\nScreenHeaders: [Referer, Origin]' bench/load.sh
set -euo pipefail

KOVA_BIN=${1:-${KOVA_BIN:-$(dirname "$0")/../build/kova}}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool not found" >&2; exit 1; }
done
[ -x "$KOVA_BIN" ] || { echo "load.sh: no kova binary at $KOVA_BIN" >&2; exit 1; }
KOVA_BIN=$(cd "$(dirname "$KOVA_BIN")" && pwd)/$(basename "$KOVA_BIN")

WORK=$(mktemp -d /tmp/kova-load.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "load.sh: nothing listens on port $1" >&2; exit 1
}

BACK=$(free_port); NGX=$(free_port); KOVA=$(free_port); NGXS=$(free_port)
# kova speaks TLS on front addresses ending in :443; a loopback address of its own keeps it apart.
TLSIP="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 7 \
  -subj "/CN=bench.test" -addext "subjectAltName=DNS:bench.test" \
  -keyout "$WORK/site.key" -out "$WORK/site.crt" 2>/dev/null
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un);"

# One nginx master serves both the backend and the baseline proxy.
cat >"$WORK/nginx.conf" <<CONF
$USER_LINE
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  upstream backend { server 127.0.0.1:$BACK; keepalive 64; }
  server {
    listen 127.0.0.1:$BACK;
    location / {
      default_type text/html;
      return 200 '<!DOCTYPE html><html><head><title>bench</title></head><body><h1>Hello</h1><p>A small page for the load test, about half a kilobyte long so that the filter has something to read.</p><form method="post" action="/submit"><input name="q"><input type="submit"></form></body></html>';
    }
  }
  server {
    listen 127.0.0.1:$NGXS ssl;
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
  server {
    listen 127.0.0.1:$NGX;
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
nginx -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' >"$WORK/nginx.out" 2>&1 &
PIDS+=($!)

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
(cd "$WORK" && exec "$KOVA_BIN" -f "$WORK/kova.yml" >/dev/null 2>&1) &
PIDS+=($!)
wait_port "$BACK"; wait_port "$NGX"; wait_port "$KOVA"; wait_port "$NGXS"
for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/$TLSIP/443") 2>/dev/null && break; sleep 0.1; done

BODY=$(python3 -c '
import urllib.parse
fields = [("name", "Jane Example"), ("email", "jane@example.com"), ("city", "Springfield"),
          ("comment", "Looking forward to the meeting next week, thanks for the invitation and the agenda.")]
b = urllib.parse.urlencode(fields)
b += "&note=" + "x" * (300 - len(b) - 6)
print(b, end="")')
cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$BODY"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Host"] = "bench.test"
LUA

GET_PATH="/products/list?category=books&page=2&sort=price"
run() {  # base-url [script]
  local out
  if [ -n "${2:-}" ]; then
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$2" "$1$GET_PATH")
  else
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "Host: bench.test" \
      -H "Referer: http://bench.test/products/list?category=books&page=1" "$1$GET_PATH")
  fi
  local rps p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr '\n' ' ' || true)
  echo "$rps $p99 $errs"
}

# Warm both up so that connection pools and caches are filled.
wrk -t1 -c8 -d2s -H "Host: bench.test" "http://127.0.0.1:$KOVA/" >/dev/null
wrk -t1 -c8 -d2s -H "Host: bench.test" "http://127.0.0.1:$NGX/" >/dev/null

printf "body of the POST: %d bytes; wrk -t%s -c%s -d%s on %s cores\n" "${#BODY}" "$THREADS" "$CONNECTIONS" "$DURATION" "$(nproc)"
printf "%-6s %-7s %14s %10s   %s\n" test server "requests/s" p99 notes
declare -A RPS
for test in GET POST TLSGET; do
  script=""
  [ "$test" = POST ] && script="$WORK/post.lua"
  for server in nginx kova; do
    case "$test-$server" in
      TLSGET-nginx) url="https://127.0.0.1:$NGXS" ;;
      TLSGET-kova) url="https://$TLSIP:443" ;;
      *-nginx) url="http://127.0.0.1:$NGX" ;;
      *) url="http://127.0.0.1:$KOVA" ;;
    esac
    read -r rps p99 notes <<<"$(run "$url" "$script")"
    RPS[$test-$server]=$rps
    printf "%-6s %-7s %14s %10s   %s\n" "$test" "$server" "$rps" "$p99" "${notes:-}"
  done
  python3 -c "import sys; k,n=float(sys.argv[1]),float(sys.argv[2]); print(f'{sys.argv[3]:<6} kova/nginx ratio: {k/n:.2f}')" \
    "${RPS[$test-kova]}" "${RPS[$test-nginx]}" "$test"
done

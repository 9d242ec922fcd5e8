#!/usr/bin/env bash
# Drives a kova built with -DKOVA_PGO=GENERATE through the requests it
# spends its time on, so that the profile-guided build is optimised for
# them: the GET with a query and the url-encoded POST of the load tests, the
# GET over TLS, and a stream of injections to detect, log and clean. The TLS
# front server needs port 443: run by another user than root, the training
# goes into a user and network namespace of its own (loopback only), where
# it may bind that port; where the system allows no such namespace, the TLS
# path stays untrained.
# kova writes its counts when it stops. scripts/build-pgo.sh runs this.
#
#   bench/pgo-train.sh build-pgo-gen/kova
#
# Environment:
#   SECONDS_EACH=3   how long wrk sends each kind of request
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: bench/pgo-train.sh path/to/kova" >&2; exit 1; }
SECONDS_EACH=${SECONDS_EACH:-3}
for tool in wrk nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "pgo-train.sh: $tool not found" >&2; exit 1; }
done
KOVA_BIN=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -x "$KOVA_BIN" ] || { echo "pgo-train.sh: no kova binary at $1" >&2; exit 1; }

if [ "$(id -u)" != 0 ] && [ "${KOVA_USERNS:-0}" != 1 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
  unshare --user --map-root-user --net true 2>/dev/null; then
  exec env KOVA_USERNS=1 unshare --user --map-root-user --net \
    sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$KOVA_BIN"
fi

WORK_PREFIX=pgo
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

BACK=$(free_port)
PLAIN=$(free_port)
site_cert
start_backend "$BACK"

TLS=0
[ "$(id -u)" = 0 ] && TLS=1
TLSIP=127.0.0.$((RANDOM % 200 + 20))
{
  echo "AutoCert: false"
  echo "AlwaysHTTPS: false"
  echo "Routes:"
  echo "    127.0.0.1:$PLAIN->127.0.0.1:$BACK: bench.test"
  if [ "$TLS" = 1 ]; then
    echo "    $TLSIP:443->127.0.0.1:$BACK: bench.test"
    echo "Certs:"
    echo "    bench.test: $WORK/site.crt, $WORK/site.key"
  fi
  echo "Methods: [GET, POST, HEAD]"
  echo 'CSRFSecret: "-"'
} >"$WORK/kova.yml"
(cd "$WORK" && exec "$KOVA_BIN" -f "$WORK/kova.yml" >"$WORK/kova.out" 2>&1) &
KOVA_PID=$!
PIDS+=("$KOVA_PID")
wait_port "$PLAIN"
[ "$TLS" = 1 ] && wait_port 443 "$TLSIP"

write_script "$WORK/GET.lua" GET
write_script "$WORK/POST.lua" POST
drive() {  # drive SCRIPT URL
  wrk -t1 -c16 -d"${SECONDS_EACH}s" -s "$1" "$2" | awk -v url="$2" '/Requests\/sec/ {print "  " url ": " $2 " requests/s"}'
}
echo "pgo-train.sh: training $KOVA_BIN"
drive "$WORK/GET.lua" "http://127.0.0.1:$PLAIN$GET_PATH"
drive "$WORK/POST.lua" "http://127.0.0.1:$PLAIN/submit"
drive "$WORK/GET.lua" "http://127.0.0.1:$PLAIN/products/list?id=1%27%20OR%20%271%27=%271"
if [ "$TLS" = 1 ]; then
  drive "$WORK/GET.lua" "https://$TLSIP:443$GET_PATH"
else
  echo "pgo-train.sh: neither root nor in a namespace of its own, so no TLS front server (port 443):" \
    "the TLS path stays untrained"
fi

# A normal stop: kova writes the counts on its way out.
kill -TERM "$KOVA_PID"
wait "$KOVA_PID" || { echo "pgo-train.sh: kova did not stop cleanly" >&2; cat "$WORK/kova.out" >&2; exit 1; }

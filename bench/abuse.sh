#!/usr/bin/env bash
# Abuse benchmark on loopback: while three clients post multipart bodies of
# decompression-bomb images and three post 5 MB url-encoded forms, a benign
# client sends a GET every 50 ms. Prints the benign GET's latencies (goal:
# worst at most 150 ms) and kova's peak RSS, VmHWM (goal: at most 400 MB).
# Bounded: stops by itself after DURATION seconds.
#
# Then the cheap hostile requests of bench/abuse_cases.py, case by case
# (heads naming every field in Connection, bodies declared and never sent,
# repeated query names, platform semicolons, values dense with sample hits,
# distinct long cookies, 0xFF User-Agents, descriptor exhaustion, a closed
# standard output), each beside the benign GET, in one table; with a second
# binary (the code before a change) each case runs against both in turn.
#
#   bench/abuse.sh [path/to/kova [path/to/before/kova]]
#     env: DURATION=20 BOMBS_PER_BODY=6 (the bombs run), CASE_DURATION=10,
#          CASES="connection lease ..." (default all; "none" skips them)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
KOVA_BIN=${1:-${KOVA_BIN:-$HERE/../build/kova}}
[ -x "$KOVA_BIN" ] || { echo "abuse.sh: no kova binary at $KOVA_BIN" >&2; exit 1; }
KOVA_BIN=$(cd "$(dirname "$KOVA_BIN")" && pwd)/$(basename "$KOVA_BIN")

WORK_PREFIX=abuse
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

BACK=$(free_port); KOVA=$(free_port)
python3 "$HERE/abuse.py" backend "$BACK" &
PIDS+=($!)
cat >"$WORK/kova.yml" <<CONF
AutoCert: false
AlwaysHTTPS: false
Routes:
    127.0.0.1:$KOVA->127.0.0.1:$BACK: abuse.test
Methods: [GET, POST, HEAD]
CSRFSecret: "-"
CONF
(cd "$WORK" && exec "$KOVA_BIN" -f "$WORK/kova.yml" >"$WORK/kova.out" 2>&1) &
KPID=$!
PIDS+=($KPID)
wait_port "$BACK"; wait_port "$KOVA"
echo "kova: $KOVA_BIN"
python3 "$HERE/abuse.py" drive "$KOVA" "$KPID"
# The faster sample scan is compiled once the forms have kept the matcher busy.
literals=no
grep -qx kova-literals /proc/"$KPID"/task/*/comm 2>/dev/null && literals=yes
echo "literal database compiler started: $literals"
echo "suspect lines: $(grep -c 'suspect' "$WORK/suspicious.log" 2>/dev/null || true);" \
  "503 overload notes: $(grep -c 'expensive work' "$WORK/default.log" 2>/dev/null || true)"

if [ "${CASES:-}" != none ]; then
  BEFORE=${2:-}
  [ -z "$BEFORE" ] || BEFORE=$(cd "$(dirname "$BEFORE")" && pwd)/$(basename "$BEFORE")
  DURATION=${CASE_DURATION:-10} python3 "$HERE/abuse_cases.py" "$KOVA_BIN" ${BEFORE:+"$BEFORE"}
fi

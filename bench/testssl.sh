#!/usr/bin/env bash
# Scans a kova TLS front server on loopback with testssl.sh: protocols,
# cipher suites, vulnerabilities. Certificates are made on the spot.
#   bench/testssl.sh [path/to/kova]
set -euo pipefail
cd "$(dirname "$0")/.."
kova=${1:-build/kova}
kova=$(realpath "$kova")
work=$(mktemp -d /tmp/kova-testssl.XXXXXX)
ip="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
cleanup() { [ -n "${kpid:-}" ] && kill "$kpid" 2>/dev/null; [ -n "${bpid:-}" ] && kill "$bpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=kova scan CA" \
  -keyout ca.key -out ca.crt 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out site.key
openssl req -new -key site.key -subj "/CN=scan.example" -out site.csr
printf 'subjectAltName=DNS:scan.example\n' > site.ext
openssl x509 -req -in site.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -sha256 \
  -extfile site.ext -out site.crt 2>/dev/null

python3 -m http.server 0 --bind 127.0.0.1 > backend.out 2>&1 &
bpid=$!
for _ in $(seq 50); do grep -q 'port' backend.out && break; sleep 0.1; done
bport=$(sed -n 's/.*port \([0-9]*\).*/\1/p' backend.out | head -1)

cat > kova.yml <<YML
Routes:
  "$ip:443->127.0.0.1:$bport": scan.example
AutoCert: false
Certs:
  scan.example: $work/site.crt, $work/site.key
YML
"$kova" > kova.out 2>&1 &
kpid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/$ip/443") 2>/dev/null && break; sleep 0.1; done

timeout 900 testssl --quiet --color 0 --ip "$ip" --sneaky --warnings off \
  -p -s -f -U "scan.example:443" 2>&1 | tee testssl.out | grep -v '^ *$' || true
echo
echo "== summary"
grep -E 'offered|VULNERABLE|not vulnerable' testssl.out | sed 's/  */ /g' | head -60

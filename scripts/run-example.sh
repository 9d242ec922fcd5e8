#!/usr/bin/env bash
# Runs kova with examples/kova.yml in front of the demo backend, both on
# loopback, in the foreground. Ctrl-C stops kova; the backend goes with it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
kova="$build/kova"

# Always let ninja bring the binary up to date (quick when nothing changed).
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" kova

# kova writes its logs and example.kova.yml into its working directory.
run="$build/example-run"
mkdir -p "$run"
cp "$root/examples/kova.yml" "$run/kova.yml"

pids=()
stop() {
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

python3 "$root/examples/demo_backend.py" --port 8081 &
pids+=($!)

for _ in $(seq 50); do
  if python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(("127.0.0.1", 8081)))'; then
    break
  fi
  sleep 0.1
done

cd "$run"
echo "kova on http://127.0.0.1:8080/ (logs and example.kova.yml in $run); Ctrl-C to stop"
# kova runs until stopped; the script waits for it and takes the backend down
# with it, however it ends.
"$kova" -f kova.yml &
pids+=($!)
wait "${pids[1]}"

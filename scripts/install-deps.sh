#!/usr/bin/env bash
# Installs every Debian package that building, running and testing kova needs.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang lld libclang-rt-14-dev
  clang-format clang-tidy
  # libraries
  libboost1.81-dev libboost-context1.81-dev libssl-dev libre2-dev libhyperscan-dev
  libyaml-cpp-dev libfmt-dev zlib1g-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev libexpat1-dev libgoogle-perftools-dev libbrotli-dev
  libhiredis-dev libnghttp2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  curl openssl python3 brotli nginx-light wrk pebble testssl.sh strace linux-perf valgrind
  # fleet tests: shared bans and certificate store, instances behind a TCP balancer
  redis-server haproxy
  # HTTP/2: h2load for the load test, python3-h2 for the frame-level tests
  nghttp2-client python3-h2
  # service: promtool checks the metrics, the package is built and checked
  # (dpkg-shlibdeps, systemd-analyze, man) and started in a network namespace
  prometheus dpkg-dev systemd man-db iproute2 util-linux
  # the shipped logrotate file is run against a live kova
  logrotate
  # browser test of the CSRF flow
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Builds the profile-guided kova: a first build counts branches and calls
# while bench/pgo-train.sh sends it the common requests, then the second
# build is compiled with those counts and link-time optimisation. Run it as
# root to train the TLS path too (the TLS front server needs port 443).
#
#   scripts/build-pgo.sh            # the binary: build-pgo/kova
#
# About twice the time of a plain build; the package is made the same way
# as from build/ (cd build-pgo && cpack -G DEB).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
profile=$(pwd)/build-pgo/profile
rm -rf "$profile"

cmake -S . -B build-pgo-gen -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_TESTS=OFF -DKOVA_BENCH=OFF \
  -DKOVA_PGO=GENERATE -DKOVA_PGO_DIR="$profile" >/dev/null
ninja -C build-pgo-gen kova
bench/pgo-train.sh build-pgo-gen/kova
[ -n "$(find "$profile" -name '*.gcda' -print -quit 2>/dev/null)" ] ||
  { echo "build-pgo.sh: the training wrote no counts to $profile" >&2; exit 1; }

cmake -S . -B build-pgo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_TESTS=OFF -DKOVA_BENCH=OFF \
  -DKOVA_PGO=USE -DKOVA_PGO_DIR="$profile" >/dev/null
# Ninja does not see the counts as inputs: every object is compiled afresh,
# or those whose sources did not change would keep the last training's.
ninja -C build-pgo -t clean >/dev/null
ninja -C build-pgo kova kova-inspect kova_reference
echo "build-pgo.sh: build-pgo/kova is built"

#!/usr/bin/env bash
# Installs the dependencies, builds everything in Release (libraries, programs
# and benchmarks) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=${KV_RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"

# No deliverable exists yet: the main job is the build of the libraries
# (common, crypto, middleware layers) and of the benchmarks above.
echo "Release build complete in $build"

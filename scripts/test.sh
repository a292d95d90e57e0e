#!/usr/bin/env bash
# Installs the dependencies; builds, stages and demonstrates the product as
# the main job does (scripts/release.sh); builds the tests with
# AddressSanitizer, UBSan and -Werror, and beside them the benchmarks (the
# only build of the ones that exchange with the virtual token, which need the
# tests' fixtures; none is run here), and runs the whole CTest suite. Exits
# non-zero on any failure. The test build writes its debug sections
# compressed (-gz), which makes it about 5 GiB in place of 6.6. The free
# space of the test build's file system, of /tmp and of /dev/shm is printed
# before that build, before the tests and when the script ends, so that a
# run that fills one of them says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/release.sh

build=${KV_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)
mkdir -p "$build"
space() { echo "Free space $1:"; df -h "$build" /tmp /dev/shm || true; }
space "before the test build"
trap 'space "at the end"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS_DEBUG="-g -gz -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -gz -O1" \
      -DKV_BUILD_TESTS=ON -DKV_SANITIZE=ON -DKV_WERROR=ON -DKV_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"

space "before the tests"
source scripts/sanitizer-options.sh
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

#!/usr/bin/env bash
# Installs the dependencies; builds, stages and demonstrates the product as
# the main job does (scripts/release.sh); builds the tests with
# AddressSanitizer, UBSan and -Werror, and beside them the benchmarks (the
# only build of the ones that exchange with the virtual token, which need the
# tests' fixtures; none is run here), and runs the whole CTest suite. Exits
# non-zero on any failure. The debug sections are written compressed (-gz):
# the sanitized tree is several GiB otherwise. The free space of the build's
# file system and of /tmp is printed before the build, before the tests and
# after them, so that a run that fills the disk says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/release.sh

build=${KV_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)
space() { echo "Free space $1:"; df -h "$PWD" /tmp || true; }
space "before the test build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS_DEBUG="-g -gz -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -gz -O1" \
      -DKV_BUILD_TESTS=ON -DKV_SANITIZE=ON -DKV_WERROR=ON -DKV_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"

space "before the tests"
source scripts/sanitizer-options.sh
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 || status=$?
space "after the tests"
exit "$status"

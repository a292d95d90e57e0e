#!/usr/bin/env bash
# The product as users build it, with the dependencies already installed:
# builds it in Release (with the benchmarks), installs it into a staging tree
# inside the build folder (<build>/stage, laid out as the installed system),
# builds the test-only virtual token beside it (never installed) and runs the
# demonstration (scripts/demo.sh) against the staged library on one virtual
# token. Run by the main job (scripts/main.sh) and by the test command
# (scripts/test.sh). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KV_RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON -DKV_BUILD_VTOKEN=ON \
      -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build" -j "${KV_BUILD_JOBS:-$(nproc)}"
echo "Release build complete in $build"

stage=$(realpath -m "$build/stage")
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build"
echo "Installed into the staging tree $stage"

# Nothing installed names a folder of this machine (the build writes source
# and build paths relative: -ffile-prefix-map).
carriers=$(grep -rlF -e "$PWD/" -e "$(realpath "$build")/" "$stage" || true)
if [ -n "$carriers" ]; then
  echo "Absolute source or build paths in the installed files:" >&2
  echo "$carriers" >&2
  exit 1
fi

# The library's installed path is the build's setting KV_LIBRARY_PATH.
library_path=$(sed -n 's/^KV_LIBRARY_PATH:[A-Z]*=//p' "$build/CMakeCache.txt")
bash scripts/demo.sh "$stage${library_path:-/usr/lib/libKvZarnQel.so}" "$build/tests/vtoken"

#!/usr/bin/env bash
# The main job: installs the dependencies, then builds the product in Release
# (with the benchmarks), stages it and runs the demonstration on a virtual
# token (scripts/release.sh). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/release.sh

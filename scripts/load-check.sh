#!/usr/bin/env bash
# Runs the unit and ipc tests several times in a row with many jobs while two
# cores are held busy, as a check that they do not depend on an idle machine.
#   scripts/load-check.sh [BUILD_DIR] [RUNS]    (defaults: build-test, 5)
# Exits non-zero when any run failed; the busy loops always end with it.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
runs=${2:-5}
source scripts/sanitizer-options.sh

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null; done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for _ in 1 2; do
  sh -c 'while :; do :; done' &
  busy+=("$!")
done

failed=0
for run in $(seq 1 "$runs"); do
  echo "=== run $run of $runs"
  if ! ctest --test-dir "$build" -j16 -L 'unit|ipc' --timeout 600 --output-on-failure; then
    failed=$((failed + 1))
  fi
done
echo "=== $failed of $runs runs failed"
[ "$failed" -eq 0 ]

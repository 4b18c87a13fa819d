#!/usr/bin/env bash
# Runs the leak probe (tests/leak_check/lsan_probe.cpp, a program that uses every part of the
# layer and exits while the pool is idle) many times under LeakSanitizer in the asan preset, and
# fails if any run reports a leak or fails otherwise. A report that shows up in one run of
# several is still ours: every run counts.
# Usage: scripts/lsan_check.sh [runs]   (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
cmake --preset asan >/dev/null
cmake --build --preset asan --target lsan_probe
probe=build/asan/tests/lsan_probe
log=$(mktemp)
trap 'rm -f "$log"' EXIT
reports=0
failures=0
for ((i = 1; i <= runs; i++)); do
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 timeout 120 "$probe" >"$log" 2>&1; then
    if grep -q 'LeakSanitizer' "$log"; then
      reports=$((reports + 1))
    else
      failures=$((failures + 1))
    fi
    echo "run $i:"
    cat "$log"
  fi
done
echo "lsan_check: $runs runs, $reports with a leak report, $failures failed otherwise"
[ "$reports" -eq 0 ] && [ "$failures" -eq 0 ]

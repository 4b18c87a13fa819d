#!/usr/bin/env bash
# Builds and runs every test: the suite in the debug preset, then the long reliability runs
# (soak, timeouts under saturation, faults, properties, memory) once in the optimised stress
# preset. With a preset name, builds that preset and runs its suite only.
# Usage: scripts/test.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  clang*) bash scripts/setup.sh clang ;;
  *) bash scripts/setup.sh ;;
esac
run() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1"
}
if [ $# -gt 0 ]; then
  run "$1"
else
  run default
  run stress
fi

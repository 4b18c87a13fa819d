#!/usr/bin/env bash
# Builds the demo in an optimised build and runs it. It waits for a number on standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target demo
exec build/release/demo

#!/usr/bin/env bash
# Formats C++ sources: the files given, or every tracked and untracked one. With --check, fails
# on any difference instead of changing files.
# Usage: scripts/format.sh [--check] [files...]
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.h' '*.cpp')
fi
if [ "$check" -eq 1 ]; then
  clang-format --dry-run --Werror "${files[@]}"
  echo "format check: ${#files[@]} files clean"
else
  clang-format -i "${files[@]}"
fi

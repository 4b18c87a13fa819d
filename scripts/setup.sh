#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
# "clang" stands for what the clang presets need: the compiler, libc++, the sanitizer runtimes
# and GoogleTest's sources (built there against libc++).
# Usage: scripts/setup.sh [clang] [extra packages...]
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev clang-format)
for extra in "$@"; do
  case "$extra" in
    clang) packages+=(clang libc++-14-dev libc++abi-14-dev libclang-rt-14-dev googletest) ;;
    *) packages+=("$extra") ;;
  esac
done
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null
fi

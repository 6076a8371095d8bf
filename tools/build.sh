#!/usr/bin/env bash
# tools/build.sh DIR [cmake options...] [-- TARGET...]: configure and build
# into DIR; every target unless some are named after `--`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
options=() targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  options+=("$1"); shift
done
cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
target_args=()
for t in "${targets[@]}"; do target_args+=(--target "$t"); done
cmake --build "$dir" --parallel "$(nproc 2>/dev/null || echo 2)" "${target_args[@]}"

#!/usr/bin/env bash
# tools/build.sh DIR [cmake options...]: configure and build into DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc 2>/dev/null || echo 2)"

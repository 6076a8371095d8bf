#!/usr/bin/env bash
# Sets up, builds the extension and tavix-shell (nothing else), and runs the
# examples through tavix-shell.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -- tavix_duckdb tavix-shell
for f in "$root"/examples/*.sql; do
  echo "== $(basename "$f")"
  "$root/build/tavix-shell" "$f"
done

#!/usr/bin/env bash
# tools/test_duckdb_host.sh 1.5 [EXTENSION]: runs the tests of every DuckDB host
# (ctest label duckdb_hosts: the SQL suites `sql.*` and the client's tests) against
# the pinned 1.5 host, in build-duckdb15. They load EXTENSION, by default the
# release build's build/tavix.duckdb_extension, so the binary checked here is the
# one built against the default host; only the programs that run the tests are built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# The series picks a folder and a build directory, so only a pinned one is taken.
case "${1:-}" in
  1.5) series=1.5 ;;
  *) echo "usage: $0 1.5 [EXTENSION]" >&2; exit 2 ;;
esac
extension=${2:-$root/build/tavix.duckdb_extension}
if [ ! -f "$extension" ]; then
  echo "test_duckdb_host: no extension at $extension (run the release build first, or name the file)" >&2
  exit 1
fi
extension=$(cd "$(dirname "$extension")" && pwd)/$(basename "$extension")

"$root/tools/fetch_duckdb.sh" "$series"
dir="$root/build-duckdb${series//./}"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_BENCH=OFF \
  -DTAVIX_DUCKDB_DIR="$root/.deps/duckdb-$series" -DTAVIX_TESTED_EXTENSION="$extension" >/dev/null
cmake --build "$dir" --target tavix_host_tests --parallel "$jobs"
(cd "$dir" && ctest -L '^duckdb_hosts$' --no-tests=error --output-on-failure --parallel "$jobs")

#!/usr/bin/env bash
# tools/test_node_client.sh 1.4|1.5 [EXTENSION]: runs the SQL suites and the
# aggregate-shape test inside DuckDB's official Node client at the pinned
# version, where duckdb.node loads libduckdb privately (RTLD_LOCAL): a host
# whose symbols the extension cannot reach by name. They load EXTENSION, by
# default the release build's build/tavix.duckdb_extension. Each file and
# each shape runs in a process of its own, so a crash fails it alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)

# shellcheck source=node_client.pins
. "$root/tools/node_client.pins"
case "${1:-}" in
  1.4) series=1.4 duckdb=$NODE_CLIENT_1_4_DUCKDB ;;
  1.5) series=1.5 duckdb=$NODE_CLIENT_1_5_DUCKDB ;;
  *) echo "usage: $0 1.4|1.5 [EXTENSION]" >&2; exit 2 ;;
esac
extension=${2:-$root/build/tavix.duckdb_extension}
if [ ! -f "$extension" ]; then
  echo "test_node_client: no extension at $extension (run the release build first, or name the file)" >&2
  exit 1
fi
command -v node >/dev/null || { echo "test_node_client: node is not on PATH" >&2; exit 1; }

"$root/tools/fetch_node_client.sh" "$series"
export NODE_PATH="$root/.deps/node-client-$series/node_modules"

status=0
echo "== SQL suites in the Node client $series (DuckDB $duckdb)"
node "$root/tests/node/sql_runner.js" --extension "$extension" --duckdb "$duckdb" "$root"/tests/sql/*.test || status=1
echo "== aggregate shapes in the Node client $series (DuckDB $duckdb)"
node "$root/tests/node/aggregate_shapes.js" --extension "$extension" --duckdb "$duckdb" || status=1

echo "Node client $series: $([ "$status" = 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - start )) s"
exit "$status"

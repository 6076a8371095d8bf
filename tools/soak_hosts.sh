#!/usr/bin/env bash
# tools/soak_hosts.sh [-n RUNS] [EXTENSION]: runs tests/soak/private_hosts.test
# RUNS times (default 20), each in a process of its own, in every host that
# loads DuckDB privately: the private launcher of the release build
# (build/tests/tavix_sql_runner_private) and DuckDB's Node client at both
# pinned versions. Prints, per host, the runs that failed and those that
# crashed; exits non-zero if any did. A soak, not a test: a crash that shows
# once in a few runs shows here, and its absence over many runs is the figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=20
if [ "${1:-}" = "-n" ]; then runs=${2:?usage: $0 [-n RUNS] [EXTENSION]}; shift 2; fi
case "$runs" in ''|*[!0-9]*) echo "usage: $0 [-n RUNS] [EXTENSION]" >&2; exit 2 ;; esac
extension=${1:-$root/build/tavix.duckdb_extension}
extension=$(cd "$(dirname "$extension")" && pwd)/$(basename "$extension")
workload=$root/tests/soak/private_hosts.test
launcher=$root/build/tests/tavix_sql_runner_private
[ -x "$launcher" ] || { echo "soak_hosts: build the release build first ($launcher)" >&2; exit 1; }
"$root/tools/fetch_node_client.sh" 1.4 >/dev/null
"$root/tools/fetch_node_client.sh" 1.5 >/dev/null

status=0
soak() { # name, command...
  local name=$1 failed=0 crashed=0 i rc start out
  shift
  start=$(date +%s)
  for ((i = 1; i <= runs; i++)); do
    rc=0
    out=$("$@" 2>&1) || rc=$?
    # The Node runner reports its child's signal by name and exits 1.
    if [ "$rc" -ge 128 ] || { [ "$rc" -ne 0 ] && grep -q "SIG[A-Z]" <<<"$out"; }; then
      crashed=$((crashed + 1))
    elif [ "$rc" -ne 0 ]; then
      failed=$((failed + 1))
    fi
  done
  printf '%-28s %3d runs  %3d failed  %3d crashed  (%d s)\n' "$name" "$runs" "$failed" "$crashed" $(($(date +%s) - start))
  [ $((failed + crashed)) -eq 0 ] || status=1
}

soak "private launcher" "$launcher" --extension "$extension" "$workload"
for series in 1.4 1.5; do
  soak "Node client $series" env NODE_PATH="$root/.deps/node-client-$series/node_modules" \
    node "$root/tests/node/sql_runner.js" --extension "$extension" "$workload"
done
exit $status

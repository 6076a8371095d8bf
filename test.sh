#!/usr/bin/env bash
# Sets up, builds and runs every test twice: a release build, then a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. Between the two, the
# tests of every DuckDB host run again in the pinned 1.5 host and in DuckDB's
# Node client at both pinned versions, loading the release build's extension,
# and the concurrency tests run under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
"$root/tools/setup.sh"

echo "== release build" >&2
"$root/tools/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
(cd "$root/build" && ctest --output-on-failure --parallel "$jobs")

echo "== DuckDB 1.5 host (the release build's extension)" >&2
"$root/tools/test_duckdb_host.sh" 1.5 "$root/build/tavix.duckdb_extension"

echo "== DuckDB's Node client, 1.4 and 1.5 (it loads DuckDB privately)" >&2
"$root/tools/test_node_client.sh" 1.4 "$root/build/tavix.duckdb_extension"
"$root/tools/test_node_client.sh" 1.5 "$root/build/tavix.duckdb_extension"

echo "== thread sanitizer build (the concurrency tests)" >&2
# Only what those tests need; DuckDB is not in those programs (they call the
# extension's callbacks from their own threads), so the sanitizer sees every
# synchronisation there is and needs no suppressions.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE_THREAD=ON \
  -DTAVIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" --parallel "$jobs" --target tavix_concurrency_tests
(cd "$root/build-tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure --parallel "$jobs" -L concurrency)

echo "== fuzzers (a short run of each)" >&2
"$root/tools/fuzz.sh" 20

echo "== sanitizer build (address, undefined)" >&2
"$root/tools/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE=ON -DTAVIX_BUILD_BENCH=OFF
# The private-host runs repeat suites that run here already; only the loader's
# scope differs, which the sanitizers do not change.
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --parallel "$jobs" -E '^private_host\.')

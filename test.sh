#!/usr/bin/env bash
# ./test.sh [--full]
#
# Sets up, builds and runs the tests a developer runs before every commit: the
# release build's unit, SQL, client, layout and emulated-Metal suites; the
# tests of every DuckDB host again in the pinned 1.5 host; and the hosts that
# load DuckDB privately (modules opened with RTLD_LOCAL, run by CTest in both
# hosts, and DuckDB's Node client at both pinned versions), all loading the
# release build's extension.
#
# --full (what CI runs) then adds the stress tests, the concurrency tests
# under ThreadSanitizer, a short run of each fuzzer, and every test again in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
full=0
case "${1:-}" in
  "") ;;
  --full) full=1 ;;
  *) echo "usage: $0 [--full]" >&2; exit 2 ;;
esac
start=$(date +%s)
stage() { echo "== $1 ($(($(date +%s) - start)) s in)" >&2; }
"$root/tools/setup.sh"

stage "release build"
"$root/tools/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
(cd "$root/build" && ctest --output-on-failure --parallel "$jobs" -LE '^stress$')

stage "DuckDB 1.5 host (the release build's extension)"
"$root/tools/test_duckdb_host.sh" 1.5 "$root/build/tavix.duckdb_extension"

stage "DuckDB's Node client, 1.4 and 1.5 (it loads DuckDB privately)"
"$root/tools/test_node_client.sh" 1.4 "$root/build/tavix.duckdb_extension"
"$root/tools/test_node_client.sh" 1.5 "$root/build/tavix.duckdb_extension"

if [ "$full" = 0 ]; then
  stage "done; ./test.sh --full adds the stress tests, ThreadSanitizer, the fuzzers and ASan+UBSan"
  exit 0
fi

stage "stress tests (release build)"
(cd "$root/build" && ctest --output-on-failure --parallel "$jobs" -L '^stress$')

stage "thread sanitizer build (the concurrency tests)"
# Only what those tests need; DuckDB is not in those programs (they call the
# extension's callbacks from their own threads), so the sanitizer sees every
# synchronisation there is and needs no suppressions.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE_THREAD=ON \
  -DTAVIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" --parallel "$jobs" --target tavix_concurrency_tests
(cd "$root/build-tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure --parallel "$jobs" -L concurrency)

stage "fuzzers (a short run of each)"
"$root/tools/fuzz.sh" 20

stage "sanitizer build (address, undefined)"
# The private-host copies repeat suites that run here already; only the
# loader's scope differs, which the sanitizers do not change.
"$root/tools/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE=ON -DTAVIX_BUILD_BENCH=OFF \
  -DTAVIX_PRIVATE_HOSTS=OFF
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --parallel "$jobs")
stage "done"

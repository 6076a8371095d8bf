#!/usr/bin/env bash
# tavix-shell as a person uses it: -c, a file, standard input, a database
# file, and a failing statement.
# usage: shell_test.sh PATH/TO/tavix-shell
set -u
shell=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

check() { # name, condition (as a command)
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $name" >&2; fi
}
contains() { grep -qF -- "$2" "$1"; }

"$shell" -c "SELECT 42 AS answer, NULL::VARCHAR AS nothing; SELECT gpu_sum(x) AS s FROM (VALUES (1), (2)) t(x)" \
  >"$work/out" 2>"$work/err"
rc=$?
check "-c exits 0" test "$rc" -eq 0
check "-c prints column names" contains "$work/out" "answer  | nothing"
check "-c prints column types" contains "$work/out" "INTEGER | VARCHAR"
check "-c prints NULL" contains "$work/out" "42      | NULL"
check "-c runs every statement" contains "$work/out" "3 "
check "-c counts rows" contains "$work/out" "(1 row)"
check "load line on stderr" contains "$work/err" "(backend=CPU)"

printf 'SELECT gpu_max(v) AS m FROM (VALUES (1.5), (2.5)) t(v);\n' >"$work/q.sql"
"$shell" "$work/q.sql" >"$work/out" 2>/dev/null
check "file argument" contains "$work/out" "2.5"
printf 'SELECT gpu_min(v) AS m FROM (VALUES (7), (-7)) t(v);' | "$shell" >"$work/out" 2>/dev/null
check "standard input" contains "$work/out" "-7"

"$shell" -c "SELECT 1 AS first; SELECT gpu_sum('x') AS broken; SELECT 3 AS never" >"$work/out" 2>"$work/err"
rc=$?
check "error exits non-zero" test "$rc" -ne 0
check "error names the statement" contains "$work/err" "SELECT gpu_sum('x') AS broken"
check "error carries DuckDB's message" contains "$work/err" "No function matches"
check "statements before the error ran" contains "$work/out" "first"
check "statements after the error did not run" bash -c "! grep -q never '$work/out'"

"$shell" -d "$work/db.duckdb" -c "CREATE TABLE t AS SELECT range AS x FROM range(10)" >/dev/null 2>&1
"$shell" -d "$work/db.duckdb" -c "SELECT gpu_sum(x) AS total FROM t" >"$work/out" 2>/dev/null
check "database file persists" contains "$work/out" "45"

"$shell" --no-extension -c "SELECT gpu_sum(1)" >/dev/null 2>"$work/err"
check "--no-extension leaves gpu_sum undefined" contains "$work/err" "gpu_sum"

"$shell" --extension "$work/missing.duckdb_extension" -c "SELECT 1" >/dev/null 2>"$work/err"
rc=$?
check "missing extension fails" test "$rc" -ne 0

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

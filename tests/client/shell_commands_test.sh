#!/usr/bin/env bash
# tavix-shell's commands through the shell itself: --accelerate on the command
# line, then a script of commands and statements; its output against the one
# expected, with times and table oids masked.
# usage: shell_commands_test.sh PATH/TO/tavix-shell EXTENSION_FILE TEST_SOURCE_DIR
set -u
shell=$1 extension=$2 here=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$shell" --extension "$extension" -d "$work/db.duckdb" \
  -c "CREATE TABLE t AS SELECT i % 3 AS k, i AS v, ['ab', 'c', ''][i % 3 + 1] AS name FROM range(30) q(i)" >/dev/null 2>&1
"$shell" --extension "$extension" -d "$work/db.duckdb" --accelerate t --accelerate nope "$here/shell_commands.sql" \
  >"$work/out" 2>"$work/err"
rc=$?

mask() {
  sed -E -e 's/^-- time: [0-9.]+ ms \(prepare [0-9.]+, upload [0-9.]+, execute [0-9.]+\)$/-- time: T ms (prepare T, upload T, execute T)/' \
         -e 's/^(-- rewritten: SELECT ).*(gpu_groupby_exact[a-z_]*\().*$/\1... \2.../' "$1" | grep -v '^\[tavix\]'
}
status=0
if ! diff -u "$here/shell_commands.expected" <(mask "$work/out"); then echo "FAIL: standard output differs" >&2; status=1; fi
if ! diff -u "$here/shell_commands.expected_err" <(mask "$work/err"); then echo "FAIL: standard error differs" >&2; status=1; fi
# The failed commands did not stop the script, but they are its exit status.
if [ "$rc" -ne 1 ]; then echo "FAIL: exit status $rc, expected 1" >&2; status=1; fi
[ $status -eq 0 ] && echo "shell commands: output as expected"
exit $status

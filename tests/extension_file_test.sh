#!/usr/bin/env bash
# The loadable file: exactly one exported symbol, and the 512-byte footer
# DuckDB reads (eight 32-byte fields in reverse order, then a zero signature).
# usage: extension_file_test.sh LIBRARY EXTENSION_FILE PLATFORM
set -u
lib=$1 ext=$2 platform=$3
passed=0 failed=0
check() { local name=$1; shift; if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $name" >&2; fi; }

exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
check "only tavix_init_c_api is exported (got: $exports)" test "$exports" = "tavix_init_c_api "

lib_size=$(stat -c %s "$lib")
ext_size=$(stat -c %s "$ext")
check "footer is 512 bytes" test $((ext_size - lib_size)) -eq 512
check "library bytes come first" cmp -s -n "$lib_size" "$lib" "$ext"

field() { # field N after DuckDB's reversal = slot 7-N of the footer
  tail -c 512 "$ext" | head -c $(((8 - $1) * 32)) | tail -c 32 | tr -d '\0'
}
check "magic" test "$(field 0)" = "4"
check "platform" test "$(field 1)" = "$platform"
check "C API version" test "$(field 2)" = "v1.2.0"
check "extension version" test -n "$(field 3)"
check "ABI type" test "$(field 4)" = "C_STRUCT"
check "empty fields" test -z "$(field 5)$(field 6)$(field 7)"
check "unsigned: zero signature" test "$(tail -c 256 "$ext" | tr -d '\0' | wc -c)" -eq 0

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Fetches the pinned DuckDB host (shared library + the two C headers) into .deps/duckdb.
# Packages are fetched by name and version through npm, and each tarball is checked
# against the pinned sha512 integrity before anything is unpacked.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=duckdb.pins
. "$root/tools/duckdb.pins"

case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) platform=linux_amd64 ;;
  Darwin-arm64) platform=osx_arm64 ;;
  *) echo "fetch_duckdb: no pinned DuckDB build for $(uname -s)-$(uname -m)" >&2; exit 1 ;;
esac
lib_pkg_var=DUCKDB_LIB_PACKAGE_$platform; lib_pkg=${!lib_pkg_var}
lib_ver_var=DUCKDB_LIB_PACKAGE_VERSION_$platform; lib_ver=${!lib_ver_var}
lib_int_var=DUCKDB_LIB_INTEGRITY_$platform; lib_int=${!lib_int_var}
lib_file_var=DUCKDB_LIB_FILE_$platform; lib_file=${!lib_file_var}

dest="$root/.deps/duckdb"
stamp="$lib_pkg@$lib_ver $DUCKDB_HEADERS_PACKAGE@$DUCKDB_HEADERS_PACKAGE_VERSION"
if [ -f "$dest/STAMP" ] && [ "$(cat "$dest/STAMP")" = "$stamp" ] \
   && [ -f "$dest/lib/$lib_file" ] && [ -f "$dest/include/duckdb_extension.h" ]; then
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fetch() { # package version integrity -> path of the verified tarball
  local pkg=$1 ver=$2 want=$3 file got
  file=$(cd "$tmp" && npm pack --silent "$pkg@$ver" | tail -n 1)
  got=$(node -e 'const c=require("crypto"),f=require("fs");process.stdout.write("sha512-"+c.createHash("sha512").update(f.readFileSync(process.argv[1])).digest("base64"))' "$tmp/$file")
  if [ "$got" != "$want" ]; then
    echo "fetch_duckdb: integrity mismatch for $pkg@$ver" >&2
    echo "  expected $want" >&2
    echo "  got      $got" >&2
    exit 1
  fi
  echo "$tmp/$file"
}

echo "fetching $lib_pkg@$lib_ver and $DUCKDB_HEADERS_PACKAGE@$DUCKDB_HEADERS_PACKAGE_VERSION" >&2
lib_tgz=$(fetch "$lib_pkg" "$lib_ver" "$lib_int")
hdr_tgz=$(fetch "$DUCKDB_HEADERS_PACKAGE" "$DUCKDB_HEADERS_PACKAGE_VERSION" "$DUCKDB_HEADERS_INTEGRITY")

rm -rf "$dest"
mkdir -p "$dest/lib" "$dest/include"
tar -xzf "$lib_tgz" -C "$tmp" "package/$lib_file"
mv "$tmp/package/$lib_file" "$dest/lib/$lib_file"
tar -xzf "$hdr_tgz" -C "$tmp" package/src/duckdb/src/include/duckdb.h package/src/duckdb/src/include/duckdb_extension.h
mv "$tmp/package/src/duckdb/src/include/duckdb.h" "$tmp/package/src/duckdb/src/include/duckdb_extension.h" "$dest/include/"
echo "$platform" > "$dest/PLATFORM"
echo "$stamp" > "$dest/STAMP"
echo "DuckDB $DUCKDB_VERSION ready in $dest" >&2

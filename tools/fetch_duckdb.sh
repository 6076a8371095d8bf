#!/usr/bin/env bash
# tools/fetch_duckdb.sh [1.5]: fetches a pinned DuckDB host (shared library + the two
# C headers): the default one into .deps/duckdb, the 1.5 one into .deps/duckdb-1.5.
# Packages are fetched by name and version through npm, and each tarball is checked
# against the pinned sha512 integrity before anything is unpacked.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=duckdb.pins
. "$root/tools/duckdb.pins"

# Only a series the pins name is accepted: it chooses variable names and a folder.
series=${1:-}
case "$series" in
  "") prefix=DUCKDB_ dest="$root/.deps/duckdb" ;;
  1.5) prefix=DUCKDB_1_5_ dest="$root/.deps/duckdb-1.5" ;;
  *) echo "usage: $0 [1.5]   (no argument: the default host, DuckDB $DUCKDB_VERSION)" >&2; exit 2 ;;
esac
pin() { local var=$prefix$1; printf "%s" "${!var:-}"; }
version=$(pin VERSION)
hdr_pkg=$(pin HEADERS_PACKAGE); hdr_ver=$(pin HEADERS_PACKAGE_VERSION); hdr_int=$(pin HEADERS_INTEGRITY)

case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) platform=linux_amd64 ;;
  Darwin-arm64) platform=osx_arm64 ;;
  *) echo "fetch_duckdb: no pinned DuckDB build for $(uname -s)-$(uname -m)" >&2; exit 1 ;;
esac
lib_pkg=$(pin "LIB_PACKAGE_$platform"); lib_ver=$(pin "LIB_PACKAGE_VERSION_$platform")
lib_int=$(pin "LIB_INTEGRITY_$platform"); lib_file=$(pin "LIB_FILE_$platform")
if [ -z "$lib_pkg" ]; then
  echo "fetch_duckdb: no DuckDB $version pinned for $platform" >&2; exit 1
fi

stamp="$lib_pkg@$lib_ver $hdr_pkg@$hdr_ver"
if [ -f "$dest/STAMP" ] && [ "$(cat "$dest/STAMP")" = "$stamp" ] \
   && [ -f "$dest/lib/$lib_file" ] && [ -f "$dest/include/duckdb_extension.h" ]; then
  # Folders fetched before the version was recorded get it without a new fetch.
  [ "$(cat "$dest/VERSION" 2>/dev/null)" = "$version" ] || echo "$version" > "$dest/VERSION"
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=npm_fetch.sh
. "$root/tools/npm_fetch.sh"

echo "fetching $lib_pkg@$lib_ver and $hdr_pkg@$hdr_ver" >&2
lib_tgz=$(npm_fetch "$tmp" "$lib_pkg" "$lib_ver" "$lib_int")
hdr_tgz=$(npm_fetch "$tmp" "$hdr_pkg" "$hdr_ver" "$hdr_int")

rm -rf "$dest"
mkdir -p "$dest/lib" "$dest/include"
tar -xzf "$lib_tgz" -C "$tmp" "package/$lib_file"
mv "$tmp/package/$lib_file" "$dest/lib/$lib_file"
tar -xzf "$hdr_tgz" -C "$tmp" package/src/duckdb/src/include/duckdb.h package/src/duckdb/src/include/duckdb_extension.h
mv "$tmp/package/src/duckdb/src/include/duckdb.h" "$tmp/package/src/duckdb/src/include/duckdb_extension.h" "$dest/include/"
echo "$platform" > "$dest/PLATFORM"
# The library's own version: the SQL runner checks that its host reports it.
echo "$version" > "$dest/VERSION"
echo "$stamp" > "$dest/STAMP"
echo "DuckDB $version ready in $dest" >&2

#!/usr/bin/env bash
# tools/fetch_node_client.sh 1.4|1.5: fetches a pinned build of DuckDB's Node client
# (@duckdb/node-api, its bindings and this platform's native package) into
# .deps/node-client-<series>/node_modules, laid out as `npm install` lays it out, so
# NODE_PATH=.deps/node-client-<series>/node_modules finds it. Packages are fetched
# by name and version through npm, and each tarball is checked against the pinned
# sha512 integrity before anything is unpacked.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=node_client.pins
. "$root/tools/node_client.pins"

# Only a series the pins name is accepted: it chooses variable names and a folder.
series=${1:-}
case "$series" in
  1.4) prefix=NODE_CLIENT_1_4_ ;;
  1.5) prefix=NODE_CLIENT_1_5_ ;;
  *) echo "usage: $0 1.4|1.5" >&2; exit 2 ;;
esac
dest="$root/.deps/node-client-$series"
pin() { local var=$prefix$1; printf "%s" "${!var:-}"; }

# npm installs one native package, the one for this machine; the others are skipped.
case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) platform=platform_linux_x64 ;;
  Darwin-arm64) platform=platform_darwin_arm64 ;;
  *) platform=none ;;
esac
keys=()
for key in $(pin PACKAGES); do
  case "$key" in
    platform_*) [ "$key" = "$platform" ] && keys+=("$key") ;;
    *) keys+=("$key") ;;
  esac
done
if [ -z "$(pin "$platform")" ]; then
  echo "fetch_node_client: no Node client $series pinned for $(uname -s)-$(uname -m)" >&2; exit 1
fi

stamp=""
for key in "${keys[@]}"; do stamp+="$(pin "$key")@$(pin "${key}_VERSION") "; done
stamp=${stamp% }
complete() {
  for key in "${keys[@]}"; do [ -f "$dest/node_modules/$(pin "$key")/package.json" ] || return 1; done
}
if [ -f "$dest/STAMP" ] && [ "$(cat "$dest/STAMP")" = "$stamp" ] && complete; then
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=npm_fetch.sh
. "$root/tools/npm_fetch.sh"

echo "fetching the Node client $series: $stamp" >&2
tarballs=()
for key in "${keys[@]}"; do
  tarballs+=("$(npm_fetch "$tmp" "$(pin "$key")" "$(pin "${key}_VERSION")" "$(pin "${key}_INTEGRITY")")")
done

# Unpacked only once every tarball is verified, so a mismatch leaves no half folder.
rm -rf "$dest"
for i in "${!keys[@]}"; do
  pkg_dir="$dest/node_modules/$(pin "${keys[$i]}")"
  mkdir -p "$pkg_dir"
  tar -xzf "${tarballs[$i]}" -C "$pkg_dir" --strip-components=1
done
echo "$stamp" > "$dest/STAMP"
echo "Node client $series (DuckDB $(pin DUCKDB)) ready in $dest/node_modules" >&2

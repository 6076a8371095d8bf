#!/usr/bin/env bash
# include_layers.sh SRC_DIR: every quoted include in the sources
# must point into the file's own folder or a folder it may use, so that the
# tree keeps showing the architecture. Prints each arrow that runs upward.
set -euo pipefail
src=${1:?usage: include_layers.sh SRC_DIR}

# The folders each folder may use besides itself, lowest layers first.
declare -A uses=(
  [core]=""
  [backends/cpu]="core"
  [backends/metal/device]=""
  [backends/metal/kernels]=""
  [backends/metal/kernels/sum]=""
  [backends/metal/macos]="backends/metal/device"
  [backends/metal/emulated]="backends/metal/device"
  [backends/metal/runtime]="core backends/metal/device"
  [backends/metal/sort]="core backends/metal/device backends/metal/kernels backends/metal/runtime"
  [backends/metal/columns]="core backends/metal/device backends/metal/runtime backends/metal/sort"
  [backends/metal/aggregator]="core backends/metal/device backends/metal/kernels backends/metal/runtime backends/metal/sort backends/metal/columns"
  [backends/metal/engines]="core backends/metal/device backends/metal/kernels backends/metal/runtime"
  [backends/metal/groupby]="core backends/metal/device backends/metal/runtime backends/metal/sort backends/metal/columns backends/metal/aggregator backends/metal/engines"
  [backends/metal/joins]="core backends/metal/device backends/metal/runtime backends/metal/sort backends/metal/columns backends/metal/aggregator backends/metal/engines"
  [backends/metal]="core backends/metal/device backends/metal/runtime backends/metal/sort backends/metal/columns backends/metal/aggregator backends/metal/engines backends/metal/groupby backends/metal/joins"
  [ext/host]=""
  [ext/streaming]="ext/host"
  [ext/store]="core ext/host"
  [ext/sql]="core ext/host ext/store"
  [ext/rewrite]="core ext/host ext/store ext/sql"
  [ext]="core ext/host ext/streaming ext/store ext/sql ext/rewrite"
  [client]=""
)

bad=0
while IFS= read -r file; do
  rel=${file#"$src"/}
  folder=$(dirname "$rel")
  if [ -z "${uses[$folder]+x}" ]; then
    echo "$rel: folder '$folder' has no place in the layering"; bad=1; continue
  fi
  while IFS= read -r target; do
    case "$target" in
      duckdb*.h)
        # The host's C API stays in the DuckDB-facing layers: the extension,
        # and the client library, which drives a DuckDB through duckdb.h alone.
        [[ $folder == ext* || ( $folder == client && $target == duckdb.h ) ]] || { echo "$rel: includes $target"; bad=1; }
        continue ;;
    esac
    to=$(dirname "$target")
    ok=0
    [ "$to" = "$folder" ] && ok=1
    for allowed in ${uses[$folder]}; do [ "$to" = "$allowed" ] && ok=1; done
    [ $ok -eq 1 ] || { echo "$rel: includes $target"; bad=1; }
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.mm' -o -name '*.metal' \) | sort)

[ $bad -eq 0 ] && echo "every include points into its own folder or one below"
exit $bad

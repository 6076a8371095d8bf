#!/usr/bin/env bash
# check_sources.sh STAMPS COMPILER FLAG... -- SOURCE...: compiles each source
# with -fsyntax-only and the flags, and fails if any does not compile.
#
# Each source is preprocessed first and its preprocessed text compiled, as
# -save-temps does. A source whose preprocessed text, compiler and flags are
# those of its last pass is not compiled again: the outcome depends on nothing
# else, and preprocessing takes a tenth of the compiler's time. STAMPS keeps,
# per source, the digest of what last passed.
set -uo pipefail
usage="usage: check_sources.sh STAMPS COMPILER FLAG... -- SOURCE..."
stamps=${1:?$usage}
compiler=${2:?$usage}
shift 2
flags=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do flags+=("$1"); shift; done
[ $# -gt 0 ] && shift
mkdir -p "$stamps"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
identity=$({ command -v "$compiler"; "$compiler" --version; printf '%s\n' "${flags[@]}"; } 2>&1)

compiled=0 unchanged=0 failed=()
for source in "$@"; do
  stamp="$stamps/$(printf '%s' "$source" | sha256sum | cut -c1-32)"
  preprocessed="$tmp/source.ii"
  if ! "$compiler" "${flags[@]}" -E "$source" -o "$preprocessed"; then
    failed+=("$source")
    continue
  fi
  digest=$({ printf '%s\n' "$identity"; cat "$preprocessed"; } | sha256sum | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ]; then
    unchanged=$((unchanged + 1))
    continue
  fi
  rm -f "$stamp"
  compiled=$((compiled + 1))
  if "$compiler" "${flags[@]}" -fsyntax-only -x c++-cpp-output "$preprocessed"; then
    echo "$digest" > "$stamp"
  else
    failed+=("$source")
  fi
done

echo "$compiled compiled, ${#failed[@]} failed, $unchanged unchanged since they passed"
for source in "${failed[@]}"; do echo "FAILED: $source"; done
[ ${#failed[@]} -eq 0 ]

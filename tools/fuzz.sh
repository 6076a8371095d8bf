#!/usr/bin/env bash
# tools/fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets of
# tests/fuzz in build-fuzz (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for SECONDS (default 20), one after another, over a copy of
# its committed seed corpus; the committed corpus is never written. Prints per
# target the executions done, coverage and corpus growth; exits non-zero on any
# crash, leak, sanitizer report, broken expectation or slow input. A failing
# input is kept under build-fuzz/artifacts/ (rerun it with the target and
# the file as its only argument). Targets: identity_tag where_program
# filter_spec rewrite_context rewrite (default: all). With
# TAVIX_FUZZ_CORPUS_OUT=DIR the grown corpora are left in DIR/<target>
# (else in a temporary folder, removed at the end). Installs nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(identity_tag where_program filter_spec rewrite_context rewrite)
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: tools/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }

build=$root/build-fuzz
fuzz=$root/tests/fuzz
compiler=$(command -v clang++ || command -v clang++-14 || true)
[ -n "$compiler" ] || { echo "fuzz: clang++ not found (tools/setup.sh installs clang)" >&2; exit 2; }
runtime=$("$compiler" -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
if [ ! -f "$runtime" ] && ! ls "$("$compiler" -print-resource-dir)"/lib/*/libclang_rt.fuzzer*.a >/dev/null 2>&1; then
  echo "fuzz: clang's libFuzzer runtime is missing (Debian: libclang-rt-14-dev)" >&2
  exit 2
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$compiler" -DTAVIX_FUZZ=ON \
      -DTAVIX_BUILD_TESTS=OFF -DTAVIX_BUILD_BENCH=OFF >/dev/null
programs=()
for t in "${targets[@]}"; do programs+=("fuzz_$t"); done
cmake --build "$build" --parallel 2 --target "${programs[@]}"

# Inputs no larger than a handful of serialised statements; one input may take
# at most `timeout` seconds and the process `rss` megabytes.
declare -A max_len=([identity_tag]=4096 [where_program]=4096 [filter_spec]=512 [rewrite_context]=16384 [rewrite]=16384)
declare -A dict=([identity_tag]=identity_tag [where_program]=where_program [filter_spec]=filter_spec
                 [rewrite_context]=rewrite [rewrite]=rewrite)
timeout=5
rss=2048

if [ -n "${TAVIX_FUZZ_CORPUS_OUT:-}" ]; then
  work=$TAVIX_FUZZ_CORPUS_OUT
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$build/artifacts"
export UBSAN_OPTIONS=print_stacktrace=1
failed=()
for t in "${targets[@]}"; do
  [ -n "${max_len[$t]:-}" ] || { echo "fuzz: unknown target '$t'" >&2; exit 2; }
  program=$build/tests/fuzz/fuzz_$t
  corpus=$work/$t
  mkdir -p "$corpus"
  cp "$fuzz/corpus/$t"/* "$corpus"/
  seeds=$(ls "$corpus" | wc -l)
  log=$build/artifacts/$t.log
  status=0
  "$program" "$corpus" -dict="$fuzz/dict/${dict[$t]}.dict" -max_total_time="$seconds" -timeout="$timeout" \
             -rss_limit_mb="$rss" -max_len="${max_len[$t]}" -print_final_stats=1 \
             -artifact_prefix="$build/artifacts/$t-" >"$log" 2>&1 || status=$?
  inited=$(grep -m1 'INITED' "$log" | sed -n 's/.* cov: \([0-9]*\).*/\1/p' || true)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  printf 'fuzz %-16s %s executions in %s s (%s/s), coverage %s -> %s, corpus %s -> %s inputs\n' "$t" \
         "${executions:-?}" "$seconds" "${rate:-?}" "${inited:-?}" "${cov:-?}" "$seeds" "$(ls "$corpus" | wc -l)"
  [ -n "$done_line" ] && echo "  $done_line"
  if [ "$status" -ne 0 ]; then
    echo "fuzz $t FAILED (exit $status); log: $log" >&2
    grep -E 'ERROR|expectation failed|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds} s each without a fault"

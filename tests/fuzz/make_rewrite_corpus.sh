#!/usr/bin/env bash
# tests/fuzz/make_rewrite_corpus.sh [TAVIX_SHELL]: writes the seed corpus of
# the rewrite targets from DuckDB itself. Each statement below is serialised
# with json_serialize_sql, and its context is the one a client would pass for
# the set named beside it, with the outputs DuckDB describes for the statement.
#   corpus/rewrite/<name>: the tree, a line feed, the context (fuzz_rewrite's input)
#   corpus/rewrite_context/<set>.json: one context per set
# Run once by hand (the files are committed; CI does not regenerate them).
# Needs a built tavix-shell (default: build/tavix-shell); the extension is not loaded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
shell=${1:-$root/build/tavix-shell}
[ -x "$shell" ] || { echo "no tavix-shell at $shell: build it first or name it" >&2; exit 1; }

trees=$here/corpus/rewrite
contexts=$here/corpus/rewrite_context
mkdir -p "$trees" "$contexts"
rm -f "$trees"/seed_* "$contexts"/seed_*

# The exact sets' table, typed as in the rewrite's round-trip tests, and a pair set's.
tables="SET threads = 1;
CREATE TABLE x (i BIGINT, a INTEGER, b SMALLINT, c BIGINT, dt DATE, ts TIMESTAMP, s VARCHAR, s2 VARCHAR,
                dk DECIMAL(8,2), v BIGINT, w INTEGER, p DECIMAL(12,3), f DOUBLE, z INTEGER, sm SMALLINT, dq DECIMAL(4,1));
CREATE TABLE t (k BIGINT, v BIGINT);"

x_columns='{"i":"BIGINT","a":"INTEGER","b":"SMALLINT","c":"BIGINT","dt":"DATE","ts":"TIMESTAMP","s":"VARCHAR","s2":{"type":"VARCHAR","collation":"binary"},"dk":"DECIMAL(8,2)","v":"BIGINT","w":"INTEGER","p":"DECIMAL(12,3)","f":"DOUBLE","z":"INTEGER","sm":"SMALLINT","dq":"DECIMAL(4,1)"}'
x_stats='{"i":{"has_null":false},"a":{"has_null":true},"b":{"has_null":true},"c":{"has_null":false},"dt":{"has_null":true},"ts":{"has_null":true},"s":{"has_null":true},"s2":{"has_null":false},"dk":{"has_null":true},"v":{"has_null":true},"w":{"has_null":true},"p":{"has_null":true},"f":{"has_null":true},"z":{"has_null":false},"sm":{"has_null":true},"dq":{"has_null":true}}'

# exact_context SPEC KEYS [MORE]: an exact set of x under "tavix:v1:memory:main:x:2:SPEC".
exact_context() {
  printf '{"tag":"tavix:v1:memory:main:x:2:%s","table":{"catalog":"memory","schema":"main","name":"x"},"backend":"metal","rows":24000,"ready":true,"exact":true,"default_order":"ASC","default_collation":"","default_null_order":"NULLS_LAST","columns":%s,"stats":%s,"keys":%s%s}' \
    "$1" "$x_columns" "$x_stats" "$2" "${3:+,$3}"
}

declare -A context
context[pair]='{"tag":"tavix:v1:memory:main:t:1:k,v","table":{"catalog":"memory","schema":"main","name":"t","oid":1},"backend":"metal","rows":20000,"ready":true,"columns":{"k":"BIGINT","v":"BIGINT"},"stats":{"k":{"has_null":false,"min":0,"max":96},"v":{"has_null":false,"min":-5000,"max":54997}},"thresholds":{"min_rows":1000}}'
context[pair_cpu]='{"tag":"tavix:v1:memory:main:t:1:k,v","table":{"catalog":"memory","schema":"main","name":"t"},"backend":"CPU","rows":20000,"ready":true,"columns":{"k":"BIGINT","v":"BIGINT"}}'
context[lanes]=$(exact_context 'a,v,w,f,s,dt,ts,p' '[{"min":0,"max":39}]')
context[date_key]=$(exact_context 'dt,p,v' '[{"min":19711,"max":19740}]')
context[ts_key]=$(exact_context 'ts,v,w' '[{"min":1704067200000000,"max":1704067224000000}]')
context[varchar_key]=$(exact_context 's,v,w' '[{}]')
context[packed]=$(exact_context 'a+b,v,w' '[{"min":0,"max":39},{"min":-5,"max":5}]')
context[packed3]=$(exact_context 'a+b+c,v' '[{"min":0,"max":39},{"type":"SMALLINT","min":-5,"max":5},{"min":0,"max":3}]')
context[two_varchar]=$(exact_context 's+s2,v' '[{},{}]' '"decode_per_key":true')
context[decimal_key]=$(exact_context 'dk,v,p' '[{}]')
context[tuple4]=$(exact_context 'a+b+c+dt,v' '[{},{},{},{}]')
context[all_null_group]=$(exact_context 'z,v,p' '[{"min":-1,"max":9}]')
context[no_payload]=$(exact_context 'c,-' '[{"min":0,"max":3}]')
context[narrow]=$(exact_context 'c,sm,dq' '[{"min":0,"max":3}]')
context[guarded]=$(exact_context 's2,v' '[{}]' '"guards":[{"tag":"tavix:v1:memory:main:x:2:s2,v","catalog":"memory","schema":"main","table":"x"},{"tag":"tavix:v1:memory:main:y:3:k,v","catalog":"memory","schema":"main","table":"y"}]')

# name|set|statement
cases=(
  "pair_sum|pair|SELECT k, sum(v) FROM t GROUP BY k"
  "pair_count|pair|SELECT k, count(*) AS n FROM t GROUP BY k"
  "pair_topk|pair|SELECT sum(v) AS s, k FROM t GROUP BY k ORDER BY 1 DESC LIMIT 10"
  "pair_offset|pair|SELECT k, sum(v) FROM t GROUP BY k ORDER BY 2 DESC LIMIT 10 OFFSET 5"
  "pair_alias|pair|SELECT x.k, sum(x.v) FROM main.t AS x GROUP BY x.k ORDER BY sum(x.v) DESC LIMIT 4"
  "pair_having|pair|SELECT k, sum(v) FROM t GROUP BY k HAVING 500000 < sum(v)"
  "pair_having_count|pair|SELECT k, sum(v), count(*) FROM t GROUP BY k HAVING count(*) > 206"
  "pair_having_double|pair|SELECT k, sum(v) FROM t GROUP BY k HAVING sum(v) > 1.5e6"
  "pair_cpu|pair_cpu|SELECT k, sum(v) FROM t GROUP BY k"
  "pair_where|pair|SELECT k, sum(v) FROM t WHERE v > 3 GROUP BY k"
  "pair_window|pair|SELECT k, sum(v), rank() OVER (ORDER BY k) FROM t GROUP BY k"
  "pair_star|pair|SELECT * FROM t"
  "pair_cte|pair|WITH q AS (SELECT * FROM t) SELECT k, sum(v) FROM q GROUP BY k"
  "pair_rollup|pair|SELECT k, sum(v) FROM t GROUP BY ROLLUP (k)"
  "lanes_all_aggs|lanes|SELECT a, sum(v), count(v), count(*), min(v), max(v) FROM x GROUP BY a"
  "lanes_multi|lanes|SELECT a, sum(v), max(w), min(dt), max(ts), avg(p) FROM x GROUP BY a"
  "lanes_where_int|lanes|SELECT a, sum(v) FROM x WHERE w >= 1.5 AND w != 7 GROUP BY a"
  "lanes_where_in|lanes|SELECT a, count(*) FROM x WHERE w IN (1, 1.5, NULL, -7) GROUP BY a"
  "lanes_where_between|lanes|SELECT a, count(*), sum(v) FROM x WHERE w BETWEEN -100 AND 250 AND p > -0.25 GROUP BY a"
  "lanes_where_double|lanes|SELECT a, count(*) FROM x WHERE f != 0.1 AND f <= 12.3 GROUP BY a"
  "lanes_where_text|lanes|SELECT a, count(*) FROM x WHERE s != 'north' AND s IN ('south', 'ünï', NULL, 'O''Brien') GROUP BY a"
  "lanes_where_dates|lanes|SELECT a, count(*) FROM x WHERE dt >= DATE '2024-01-01' AND ts < TIMESTAMP '2024-01-01 00:00:12.5' GROUP BY a"
  "lanes_where_nulls|lanes|SELECT a, count(*) FROM x WHERE v IS NOT NULL AND s IS NULL AND a = 5 GROUP BY a"
  "lanes_where_or|lanes|SELECT a, count(*) FROM x WHERE f = 0.1 OR f IS NULL GROUP BY a"
  "lanes_where_expr|lanes|SELECT a, count(*) FROM x WHERE w + 1 = 2 GROUP BY a"
  "lanes_having|lanes|SELECT a, sum(v) FROM x WHERE w > 0 GROUP BY a HAVING count(*) >= 290"
  "lanes_having_decimal|lanes|SELECT a, sum(p) FROM x GROUP BY a HAVING sum(p) < 1000.5"
  "lanes_having_outer|lanes|SELECT a, avg(v) FROM x GROUP BY a HAVING avg(v) > 2"
  "lanes_topk|lanes|SELECT a, sum(v) AS total FROM x GROUP BY a ORDER BY total DESC LIMIT 5"
  "lanes_topk_multi|lanes|SELECT a, max(w), sum(v) FROM x WHERE w > -400 GROUP BY a ORDER BY 3 DESC LIMIT 4"
  "lanes_topk_where|lanes|SELECT a, min(v) FROM x WHERE s = 'east' GROUP BY a ORDER BY min(v) ASC LIMIT 2"
  "lanes_order_nulls|lanes|SELECT a AS g, sum(v) FROM x GROUP BY a ORDER BY g DESC NULLS FIRST"
  "date_key|date_key|SELECT dt, min(v), avg(p) FROM x WHERE dt < DATE '2024-01-05' GROUP BY dt ORDER BY dt"
  "ts_key|ts_key|SELECT ts, count(*), sum(v) FROM x GROUP BY ts ORDER BY ts"
  "varchar_key|varchar_key|SELECT s, sum(v) FROM x WHERE s IN ('north', 'O''Brien') GROUP BY s"
  "varchar_key_topk|varchar_key|SELECT s, sum(v) FROM x GROUP BY s ORDER BY sum(v) DESC LIMIT 3"
  "varchar_key_having|varchar_key|SELECT s, count(*) FROM x GROUP BY s HAVING count(*) > 3000"
  "packed|packed|SELECT b, a, max(w) FROM x GROUP BY a, b ORDER BY a, b"
  "packed_topk|packed|SELECT a, b, sum(v) FROM x GROUP BY a, b ORDER BY 3 DESC LIMIT 7"
  "packed3|packed3|SELECT a, b, c, count(*), sum(v) FROM x GROUP BY a, b, c"
  "two_varchar|two_varchar|SELECT s2, s, count(*) FROM x GROUP BY s, s2 HAVING count(*) >= 1100"
  "decimal_key|decimal_key|SELECT dk, sum(v), sum(p) FROM x GROUP BY dk"
  "tuple4|tuple4|SELECT a, b, c, dt, sum(v) FROM x GROUP BY a, b, c, dt"
  "all_null_group|all_null_group|SELECT z, sum(v) FROM x GROUP BY z ORDER BY sum(v) DESC LIMIT 11"
  "no_payload|no_payload|SELECT c, count(*) AS n FROM x GROUP BY c ORDER BY c"
  "narrow|narrow|SELECT c, avg(sm), avg(dq), sum(dq) FROM x GROUP BY c"
  "guarded|guarded|SELECT s2, sum(v) FROM x WHERE s2 = 'c1' GROUP BY s2"
)

# The value of the last statement's one-row, one-column result as tavix-shell
# prints it: the line after that table's rule.
value_of() { "$shell" --no-extension -c "$tables
$1" | awk '/^-+ *$/ { getline; sub(/ +$/, ""); value = $0 } END { print value }'; }

for entry in "${cases[@]}"; do
  IFS='|' read -r name set sql <<<"$entry"
  quoted=${sql//\'/\'\'}
  tree=$(value_of "SELECT json_serialize_sql('$quoted') AS tree")
  ctx=$(value_of "SELECT json_merge_patch('${context[$set]}',
                   json_object('outputs', (SELECT coalesce(to_json(list({'name': column_name, 'type': column_type})), '[]')
                                           FROM (DESCRIBE $sql)))) AS context")
  [ -n "$tree" ] && [ -n "$ctx" ] || { echo "no tree or context for $name" >&2; exit 1; }
  printf '%s\n%s' "$tree" "$ctx" >"$trees/seed_$name"
  [ -e "$contexts/seed_$set.json" ] || printf '%s' "$ctx" >"$contexts/seed_$set.json"
done
echo "wrote ${#cases[@]} trees to $trees and $(ls "$contexts"/seed_*.json | wc -l) contexts to $contexts"

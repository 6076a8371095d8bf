/*
 * Builds the whole plan of a stress run over resident GPU sets: the source tables, the sets and
 * their uploads, the queries on them, and the answers native SQL gives over the same rows.
 * Templates carry the marks {N}, {S}, {K} and {V}, filled per set, so one template serves each set
 * whose kind bit it accepts. build_workload runs native statements as it goes, so the tables of
 * create_tables_sql must exist first. Answers over fixed tables are stored as results; for mut
 * only the statement is stored, in per_version, and records keep its index as a slot. Records
 * refer to each other by position, so entries must not be reordered once indexed.
 */
#include "stress_workload.hpp"

#include <stdexcept>

namespace tavix::stress {

namespace {

// Common stem of the shared store's set names. build_workload appends a colon and a column list,
// and the bare stem also serves as a prefix in w.prefixes.
constexpr const char* kSharedStore = "tavix:v1:stress:main:src_a:7";

// Tail of the native statements for pair sets. A row with a NULL key or a NULL value is not in
// such a set, so the native side must leave it out too.
const std::string kPair = " FROM {S} WHERE {K} IS NOT NULL AND {V} IS NOT NULL";

// The statements over resident sets, each beside the native statement that
// answers the same over the rows the set was built from.
std::vector<Template> templates() {
    // Exact and joined sets keep rows with NULL keys or values, so their native statements read
    // {S} without kPair and get a NULL group. In predicates, i0, f0 and s0 are the first entries
    // of the integer, double and string lists given at upload: for st:rows these are i0, d and s,
    // and for st:mat i0 is column w.
    const unsigned exactish = Exact | Mat;
    // Both halves of an entry must yield the same columns in the same order, and a threshold has
    // to be changed in both: '<', 75 on one side is count(*) < 75 on the other. The info entries
    // cast the native count to VARCHAR because regexp_extract returns text. Entries for Rows and
    // RowsStr name k, v, i0, d and s directly, so a set of those kinds needs a source with these
    // columns.
    return {
        // Reductions of one column.
        {"reduce.sum", ColI64, "SELECT gpu_sum_resident('{N}')", "SELECT sum({V}) FROM {S}"},
        {"reduce.min", ColI64, "SELECT gpu_min_resident('{N}')", "SELECT min({V}) FROM {S}"},
        {"reduce.max", ColI64, "SELECT gpu_max_resident('{N}')", "SELECT max({V}) FROM {S}"},
        {"reduce.sum_f64", ColF64, "SELECT gpu_sum_resident_f64('{N}')", "SELECT sum({V}) FROM {S}"},
        {"reduce.sum", PairI64, "SELECT gpu_sum_resident('{N}.v')", "SELECT sum({V})" + kPair},
        {"reduce.min", PairI64 | PairF64, "SELECT gpu_min_resident('{N}.k')", "SELECT min({K})" + kPair},
        {"reduce.max", PairI64 | PairF64, "SELECT gpu_max_resident('{N}')", "SELECT max({K})" + kPair},
        {"reduce.sum_f64", PairF64, "SELECT gpu_sum_resident_f64('{N}.v')", "SELECT sum({V})" + kPair},
        {"info", ColI64 | ColF64, "SELECT regexp_extract(gpu_resident_info('{N}'), 'rows=([0-9]+)', 1)",
         "SELECT count({V})::VARCHAR FROM {S}"},
        {"info", PairI64 | PairF64, "SELECT regexp_extract(gpu_resident_info('{N}.v'), 'rows=([0-9]+)', 1)",
         "SELECT count(*)::VARCHAR" + kPair},
        {"info", Exact | Rows | RowsStr | Mat | Global,
         "SELECT regexp_extract(gpu_resident_info('{N}'), 'rows=([0-9]+)', 1)", "SELECT count(*)::VARCHAR FROM {S}"},
        // Top-k rows: the values only, since a parallel upload may store rows in any order.
        {"topk_rows", ColI64, "SELECT value FROM gpu_topk_resident('{N}', 5, 'desc')",
         "SELECT {V} FROM {S} WHERE {V} IS NOT NULL ORDER BY {V} DESC LIMIT 5"},
        {"topk_rows", ColF64, "SELECT value FROM gpu_topk_resident_f64('{N}', 4, 'asc')",
         "SELECT {V} FROM {S} WHERE {V} IS NOT NULL ORDER BY {V} LIMIT 4"},
        {"topk_rows", PairI64, "SELECT value FROM gpu_topk_resident('{N}', 3, 'asc')",
         "SELECT {V}" + kPair + " ORDER BY {V} LIMIT 3"},
        // The pair group-by family.
        {"groupby.count", ColI64, "SELECT key, count FROM gpu_groupby_count_resident('{N}')",
         "SELECT {V}, count(*) FROM {S} WHERE {V} IS NOT NULL GROUP BY {V}"},
        {"groupby.sum", PairI64, "SELECT key, sum, count FROM gpu_groupby_sum_resident('{N}')",
         "SELECT {K}, sum({V}), count(*)" + kPair + " GROUP BY {K}"},
        {"groupby.count", PairI64 | PairF64, "SELECT key, count FROM gpu_groupby_count_resident('{N}')",
         "SELECT {K}, count(*)" + kPair + " GROUP BY {K}"},
        {"groupby.sum_having", PairI64, "SELECT key, sum, count FROM gpu_groupby_sum_resident_having('{N}', '>=', 0)",
         "SELECT {K}, sum({V}), count(*)" + kPair + " GROUP BY {K} HAVING sum({V}) >= 0"},
        {"groupby.count_having", PairI64, "SELECT key, count FROM gpu_groupby_count_resident_having('{N}', '<', 75)",
         "SELECT {K}, count(*)" + kPair + " GROUP BY {K} HAVING count(*) < 75"},
        {"groupby.sum_topk", PairI64, "SELECT key, sum FROM gpu_groupby_sum_resident_topk('{N}', 3, 'desc')",
         "SELECT {K}, sum({V})" + kPair + " GROUP BY {K} ORDER BY sum({V}) DESC, {K} LIMIT 3", false, true},
        {"groupby.sum_f64", PairF64, "SELECT key, sum, count FROM gpu_groupby_sum_resident_f64('{N}')",
         "SELECT {K}, sum({V}), count(*)" + kPair + " GROUP BY {K}"},
        {"groupby.sum_f64_having", PairF64,
         "SELECT key, sum, count FROM gpu_groupby_sum_resident_f64_having('{N}', '<', -1.5)",
         "SELECT {K}, sum({V}), count(*)" + kPair + " GROUP BY {K} HAVING sum({V}) < -1.5"},
        {"groupby.sum_f64_topk", PairF64, "SELECT key, sum FROM gpu_groupby_sum_resident_f64_topk('{N}', 3, 'asc')",
         "SELECT {K}, sum({V})" + kPair + " GROUP BY {K} ORDER BY sum({V}), {K} LIMIT 3", false, true},
        // The exact family (exact pairs, views, joined sets).
        {"exact", exactish, "SELECT key, sum, count, count_star, min, max, avg FROM gpu_groupby_exact_resident('{N}')",
         "SELECT {K}, sum({V}), count({V}), count(*), min({V}), max({V}), avg({V}) FROM {S} GROUP BY {K}"},
        {"exact.having", exactish,
         "SELECT key, sum, count FROM gpu_groupby_exact_resident_having('{N}', 'sum', '>', 0)",
         "SELECT {K}, sum({V}), count({V}) FROM {S} GROUP BY {K} HAVING sum({V}) > 0"},
        {"exact.having", exactish,
         "SELECT key, min, max FROM gpu_groupby_exact_resident_having('{N}', 'count_star', '>=', 70)",
         "SELECT {K}, min({V}), max({V}) FROM {S} GROUP BY {K} HAVING count(*) >= 70"},
        {"exact.topk", exactish, "SELECT key, sum FROM gpu_groupby_exact_resident_topk('{N}', 'sum', 3, 'desc')",
         "SELECT {K}, sum({V}) FROM {S} GROUP BY {K} ORDER BY sum({V}) DESC NULLS LAST, {K} NULLS LAST LIMIT 3", false,
         true},
        {"exact.where", exactish,
         "SELECT key, count_star, sum FROM gpu_groupby_exact_resident_where('{N}', 'v > 0; k is not null')",
         "SELECT {K}, count(*), sum({V}) FROM {S} WHERE {V} > 0 AND {K} IS NOT NULL GROUP BY {K}"},
        {"exact.global", exactish, "SELECT count_star, sum0, count0, min0, max0 FROM gpu_agg_exact_global('{N}', 'k >= 0', 'v')",
         "SELECT count(*), sum({V}), count({V}), min({V}), max({V}) FROM {S} WHERE {K} >= 0"},
        {"exact.multi", exactish,
         "SELECT key, count_star, sum0, max0 FROM gpu_groupby_exact_multi('{N}', '', 'v', 'having 0 count > 10')",
         "SELECT {K}, count(*), sum({V}), max({V}) FROM {S} GROUP BY {K} HAVING count({V}) > 10"},
        {"exact.where", Mat, "SELECT key, sum, count_star FROM gpu_groupby_exact_resident_where('{N}', 'i0 > 0')",
         "SELECT k, sum(v), count(*) FROM {S} WHERE w > 0 GROUP BY k"},
        // Exact sets with predicate lanes.
        {"exact.where", Rows,
         "SELECT key, sum, count_star FROM gpu_groupby_exact_resident_where('{N}', 'i0 > 0; f0 is not null')",
         "SELECT k, sum(v), count(*) FROM {S} WHERE i0 > 0 AND d IS NOT NULL GROUP BY k"},
        {"exact.where", Rows,
         "SELECT key, count_star, sum, avg FROM gpu_groupby_exact_resident_where('{N}', 's0 in (''c1'', ''c5''); f0 < 10.5')",
         "SELECT k, count(*), sum(v), avg(v) FROM {S} WHERE s IN ('c1', 'c5') AND d < 10.5 GROUP BY k"},
        {"exact.multi", Rows,
         "SELECT key, count_star, sum0, count0, sum1, min1, max1 FROM gpu_groupby_exact_multi('{N}', 's0 != ''c3''', 'v,i0', '')",
         "SELECT k, count(*), sum(v), count(v), sum(i0), min(i0), max(i0) FROM {S} WHERE s != 'c3' GROUP BY k"},
        {"exact.global", Rows, "SELECT count_star, sum0, avg0 FROM gpu_agg_exact_global('{N}', 'i0 is null', 'v')",
         "SELECT count(*), sum(v), avg(v) FROM {S} WHERE i0 IS NULL"},
        {"exact.where_having", Rows,
         "SELECT key, count FROM gpu_groupby_exact_resident_where_having('{N}', 'i0 <= 3', 'count', '>=', 40)",
         "SELECT k, count(v) FROM {S} WHERE i0 <= 3 GROUP BY k HAVING count(v) >= 40"},
        {"exact.where_topk", Rows,
         "SELECT key, max FROM gpu_groupby_exact_resident_where_topk('{N}', 'f0 >= 0', 'max', 2, 'desc')",
         "SELECT k, max(v) FROM {S} WHERE d >= 0 GROUP BY k ORDER BY max(v) DESC NULLS LAST, k NULLS LAST LIMIT 2", false,
         true},
        // A VARCHAR key, decoded through the set's dictionary.
        {"exact.string_key", RowsStr,
         "SELECT gpu_resident_dict_component('{N}', key, 0) AS s, sum, count, count_star, min, max "
         "FROM gpu_groupby_exact_resident('{N}')",
         "SELECT s, sum(v), count(v), count(*), min(v), max(v) FROM {S} GROUP BY s"},
        {"exact.string_key", RowsStr,
         "SELECT count_star, sum FROM gpu_groupby_exact_resident_where('{N}', 'k = ''c4''; i0 >= -3')",
         "SELECT count(*), sum(v) FROM {S} WHERE s = 'c4' AND i0 >= -3 GROUP BY s"},
        {"dictionary", RowsStr, "SELECT c0 FROM gpu_resident_dictionary('{N}', 1)",
         "SELECT DISTINCT s FROM {S} WHERE s IS NOT NULL"},
        // A keyless view of the column store.
        {"exact.global", Global, "SELECT count_star, sum0, count0, min0, max0, avg0 FROM gpu_agg_exact_global('{N}', '', 'v')",
         "SELECT count(*), sum(v), count(v), min(v), max(v), avg(v) FROM {S}"},
        {"exact.global", Global, "SELECT count_star, sum0 FROM gpu_agg_exact_global('{N}', 'v > 100', 'v')",
         "SELECT count(*), sum(v) FROM {S} WHERE v > 100"},
        // Joins of fixed sets: probe rows are those of st:pair (k and v not NULL).
        {"join.sum", Joins, "SELECT gpu_join_sum_resident('st:pair.k', 'st:pair.v', 'st:build')",
         "SELECT sum(a.v) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND v IS NOT NULL) a JOIN src_b b ON a.k = b.k"},
        {"join.count", Joins, "SELECT gpu_join_count_resident('st:pair.k', 'st:build')",
         "SELECT count(*) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND v IS NOT NULL) a JOIN src_b b ON a.k = b.k"},
        {"join.left_count", Joins, "SELECT gpu_left_join_count_resident('st:pair.k', 'st:build')",
         "SELECT count(*) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND v IS NOT NULL) a LEFT JOIN src_b b ON a.k = b.k"},
        {"join.left_sum", Joins, "SELECT gpu_left_join_sum_resident('st:pair.k', 'st:pair.v', 'st:build')",
         "SELECT sum(a.v * greatest(coalesce(m.m, 0), 1)) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND v IS NOT NULL) a "
         "LEFT JOIN (SELECT k, count(*) AS m FROM src_b GROUP BY k) m ON a.k = m.k"},
        {"join.semi_sum", Joins, "SELECT gpu_semi_join_sum_resident('st:pair.k', 'st:pair.v', 'st:build')",
         "SELECT sum(a.v) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND v IS NOT NULL) a "
         "WHERE EXISTS (SELECT 1 FROM src_b b WHERE b.k = a.k)"},
        {"join.anti_count", Joins, "SELECT gpu_anti_join_count_resident('st:pair.k', 'st:build')",
         "SELECT count(*) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND v IS NOT NULL) a "
         "WHERE NOT EXISTS (SELECT 1 FROM src_b b WHERE b.k = a.k)"},
        {"join.anti_sum", Joins, "SELECT gpu_anti_join_sum_resident('st:pair.k', 'st:pair.v', 'st:build')",
         "SELECT sum(a.v) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND v IS NOT NULL) a "
         "WHERE NOT EXISTS (SELECT 1 FROM src_b b WHERE b.k = a.k)"},
        {"join.sum_f64", Joins, "SELECT gpu_join_sum_resident_f64('st:pairf.k', 'st:pairf.v', 'st:build')",
         "SELECT sum(a.d) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND d IS NOT NULL) a JOIN src_b b ON a.k = b.k"},
        {"join.semi_sum_f64", Joins, "SELECT gpu_semi_join_sum_resident_f64('st:pairf.k', 'st:pairf.v', 'st:build')",
         "SELECT sum(a.d) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND d IS NOT NULL) a "
         "WHERE EXISTS (SELECT 1 FROM src_b b WHERE b.k = a.k)"},
        {"join.rows", Joins, "SELECT count(*), count(build_idx) FROM gpu_join_rows_resident('st:pair', 'st:build', 'left')",
         "SELECT count(*), count(b.k) FROM (SELECT * FROM src_a WHERE k IS NOT NULL AND v IS NOT NULL) a "
         "LEFT JOIN src_b b ON a.k = b.k"},
        {"join.rows", Joins, "SELECT count(*) FROM gpu_join_rows_resident('st:build', 'st:pair.k', 'anti')",
         "SELECT count(*) FROM src_b b WHERE NOT EXISTS (SELECT 1 FROM src_a a WHERE a.k = b.k AND a.v IS NOT NULL)"},
        // Each probe row meets the first build row of its key.
        {"join.lists", Joins, "SELECT probe_idx, build_idx FROM gpu_inner_join([5, 5, 6, -1, 9, 6], [5, 7, 6, 6, -1, 0])",
         "SELECT p.i, b.i FROM (SELECT unnest(l) AS x, unnest(range(len(l))) AS i FROM (SELECT [5, 7, 6, 6, -1, 0] AS l)) p "
         "JOIN (SELECT x, min(i) AS i FROM (SELECT unnest(l) AS x, unnest(range(len(l))) AS i "
         "FROM (SELECT [5, 5, 6, -1, 9, 6] AS l)) GROUP BY x) b ON p.x = b.x"},
    };
}

// The range is half-open, so adjoining segments share no row: 0 to 700 takes ids 0 through 699.
// The subquery is aliased src_a so that it can stand wherever {S} follows FROM.
std::string segment_from(std::int64_t lo, std::int64_t hi) {
    return "(SELECT * FROM src_a WHERE id >= " + std::to_string(lo) + " AND id < " + std::to_string(hi) + ") src_a";
}

// Gives a statement with two columns: the rows the set holds, then the rows it was fed. They
// differ where NULLs are dropped: a column set counts non-NULL values, a pair set counts rows with
// both parts present.
std::string counts_of(Kind kind) {
    switch (kind) {
    case ColI64:
    case ColF64: return "SELECT count({V}), count(*) FROM {S}";
    case PairI64:
    case PairF64: return "SELECT count(*) FILTER (WHERE {K} IS NOT NULL AND {V} IS NOT NULL), count(*) FROM {S}";
    case Mat: return "SELECT count(*), NULL FROM {S}"; // a joined set's input rows are not a table's
    // Exact, Rows, RowsStr and Global sets keep each input row, NULLs included, so both numbers
    // are the same.
    default: return "SELECT count(*), count(*) FROM {S}";
    }
}

// Gives the label expected when sets are listed. Only the two single-column kinds are "column";
// the exact, row and joined kinds all count as "pair".
std::string listed_kind(Kind kind, bool view) {
    if (view) return "view";
    return kind == ColI64 || kind == ColF64 ? "column" : "pair";
}

// Makes the record of a set that is queried under the name it is uploaded to, hence target equals
// name. The upload text still holds {N} and {S}, which upload_sql fills per variant, while cols
// says which source columns stand for {K} and {V}. Left at the defaults, the set is fixed data
// with owner 0.
NameDef def(std::string name, Kind kind, std::string upload, std::string family, std::map<std::string, std::string> cols,
            std::vector<Variant> variants, Data data = Data::Fixed, int owner = 0) {
    NameDef n;
    n.name = name;
    n.target = name;
    n.kind = kind;
    n.data = data;
    n.owner = owner;
    n.cols = std::move(cols);
    n.upload = std::move(upload);
    n.upload_family = std::move(family);
    n.listed_kind = listed_kind(kind, false);
    n.counts = counts_of(kind);
    n.variants = std::move(variants);
    return n;
}

// Makes the record of a set that is queried under one name while its rows are written under
// another, the target. The columns are always k and v. An empty upload means the rows arrive by
// another route, as with the shared store, which w.store_uploads fills.
NameDef view(std::string name, std::string target, Kind kind, std::vector<Variant> variants, Data data, int owner,
             std::string upload = "") {
    NameDef n = def(std::move(name), kind, std::move(upload), "upload.gpu_upload_columns", {{"K", "k"}, {"V", "v"}},
                    std::move(variants), data, owner);
    // These two assignments must follow def, which has set target to the view's own name and the
    // label to "pair".
    n.target = std::move(target);
    n.listed_kind = "view";
    return n;
}

// Runs a statement whose result becomes an expected answer. A failure throws with the SQL and the
// error text, so a broken native statement stops the build and cannot pass as an answer.
Table native(duckdb_connection connection, const std::string& sql) {
    Outcome o = run_sql(connection, sql);
    if (!o.ok) throw std::runtime_error("native statement failed: " + sql + "\n" + o.error);
    return o.table;
}

} // namespace

// Linear search that returns the first match, in the same numbering as Probe::name, w.counts and
// w.count_slot.
int Workload::name_index(const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].name == name) return static_cast<int>(i);
    // Callers must test for -1 before using the result as an index.
    return -1;
}

// Replaces each {key} with its value, one key at a time in the map's sorted order, so K is done
// before S and S before V. A mark without an entry stays in the text. Text inserted for one key is
// still searched for the later ones, so values should hold no marks of their own.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        const std::string mark = "{" + key + "}";
        // The search resumes behind the inserted value. Starting again at the same place would
        // loop forever if a value contained its own mark.
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

// Fills {N} with the target, not the name, so the upload of a view writes the store beneath it.
// Probes do the opposite and query by name.
std::string upload_sql(const NameDef& n, const Variant& v) { return fill(n.upload, {{"N", n.target}, {"S", v.from}}); }

std::vector<std::string> create_tables_sql() {
    // The ranges decide what the joins meet. In src_a k runs from -20 to 20, and src_b holds each
    // key from -30 to 30, 24 or 25 times. Every non-NULL probe key therefore has a match, so the
    // anti joins from st:pair expect a count of 0 and a NULL sum, while the reverse anti join
    // keeps the src_b keys beyond 20 on either side. src_u has each key from -15 to 25 once, so
    // src_a keys -20 to -16 drop out of st:mat.
    return {
        // Keys with NULLs and negatives, values of both signs, DOUBLEs in
        // eighths (sums are exact in any order), a VARCHAR column.
        "CREATE TABLE src_a AS SELECT i AS id, "
        "CASE WHEN i % 50 = 7 THEN NULL ELSE ((i * 7919) % 41) - 20 END AS k, "
        "CASE WHEN i % 23 = 5 THEN NULL ELSE ((i * 104729) % 20011) - 10000 END AS v, "
        "CASE WHEN i % 31 = 3 THEN NULL ELSE (i * 37) % 19 - 9 END AS i0, "
        "CASE WHEN i % 29 = 11 THEN NULL ELSE ((i * 613) % 1000) / 8.0 - 60.0 END AS d, "
        "CASE WHEN i % 37 = 0 THEN NULL ELSE 'c' || ((i * 13) % 17) END AS s FROM range(3000) t(i)",
        // A build side with repeated keys, and one with unique keys.
        "CREATE TABLE src_b AS SELECT ((i * 31) % 61) - 30 AS k FROM range(1500) t(i)",
        "CREATE TABLE src_u AS SELECT i - 15 AS k, CASE WHEN i % 9 = 4 THEN NULL ELSE (i * 7) % 11 - 5 END AS w "
        "FROM range(41) t(i)",
        // Large enough to be scanned by several threads, whose upload states are combined.
        "CREATE TABLE src_big AS SELECT i % 97 AS g, (i * 7) % 1001 - 500 AS x FROM range(150000) t(i)",
        // The table that changes.
        "CREATE TABLE mut AS SELECT i AS id, CASE WHEN i % 41 = 2 THEN NULL ELSE i % 11 - 5 END AS g, "
        "CASE WHEN i % 17 = 4 THEN NULL ELSE (i * 53) % 401 - 200 END AS x, ((i * 3) % 80) / 4.0 AS y, "
        "CASE i % 4 WHEN 0 THEN 'a' WHEN 1 THEN 'b' WHEN 2 THEN 'c' END AS t FROM range(2000) t(i)",
    };
}

// Fills the workload in dependency order: sets first, then templates, then the counts and probes
// that pair the two, then client statements and prefixes. Native answers over fixed tables are
// computed here once, on the given connection, and an error in any of them throws. With uploaders
// at 0 the per-uploader sets are simply absent.
Workload build_workload(duckdb_connection connection, int uploaders) {
    Workload w;
    // Together the segments cover ids 0 to 2999, all of src_a, without gap or overlap. Changing
    // the row count of src_a means changing the last bound.
    w.segments = {{0, 700}, {700, 1900}, {1900, 3000}};
    w.shared_store_key = kSharedStore;
    const std::vector<Variant> whole{{"src_a", "src_a"}};
    // An uploader's set has four variants, the whole table and then the three segments. The label
    // shows the last id included, hence hi - 1: the pair 700 and 1900 reads "ids 700..1899".
    std::vector<Variant> segmented = whole;
    for (const auto& [lo, hi] : w.segments)
        segmented.push_back({"ids " + std::to_string(lo) + ".." + std::to_string(hi - 1), segment_from(lo, hi)});
    const std::map<std::string, std::string> kv{{"K", "k"}, {"V", "v"}};

    // The names st:pair, st:pairf and st:build are written out in the join templates, in the
    // materialize statement st:rows and st:uniq are, and some recur in drop_names. Renaming a set
    // here means changing those texts as well.
    w.names.push_back(def("st:col", ColI64, "SELECT gpu_upload('{N}', v) FROM {S}", "upload.gpu_upload", {{"V", "v"}}, whole));
    w.names.push_back(def("st:colf", ColF64, "SELECT gpu_upload('{N}', d) FROM {S}", "upload.gpu_upload_f64", {{"V", "d"}}, whole));
    w.names.push_back(def("st:pair", PairI64, "SELECT gpu_upload_pair('{N}', k, v) FROM {S}", "upload.gpu_upload_pair", kv, whole));
    // Calls the same SQL function as st:pair but passes the DOUBLE column d, so the kind and {V}
    // must change with it for the f64 templates to apply.
    w.names.push_back(def("st:pairf", PairF64, "SELECT gpu_upload_pair('{N}', k, d) FROM {S}", "upload.gpu_upload_pair_f64",
                          {{"K", "k"}, {"V", "d"}}, whole));
    w.names.push_back(def("st:exact", Exact, "SELECT gpu_upload_pair_exact('{N}', k, v) FROM {S}",
                          "upload.gpu_upload_pair_exact", kv, whole));
    // The order of the three lists matters: integers, doubles, strings. The templates for Rows
    // reach them as i0, f0 and s0.
    w.names.push_back(def("st:rows", Rows, "SELECT gpu_upload_rows_exact('{N}', k, v, [i0], [d], [s]) FROM {S}",
                          "upload.gpu_upload_rows_exact", kv, whole));
    // The key is the byte length of s, a colon and s itself, so 'c4' is uploaded as '2:c4' and a
    // NULL s gives a NULL key. The templates read the plain string back as component 0 of the
    // dictionary, or compare k with 'c4' directly.
    w.names.push_back(def("st:rowss", RowsStr,
                          "SELECT gpu_upload_rows_exact('{N}', strlen(s) || ':' || s, v, [i0], [], []) FROM {S}",
                          "upload.gpu_upload_rows_exact_str", kv, whole));
    // The build side of the joins. As a plain column set with k as its value, it is also probed by
    // the column templates.
    w.names.push_back(def("st:build", ColI64, "SELECT gpu_upload('{N}', k) FROM {S}", "upload.gpu_upload", {{"V", "k"}},
                          {{"src_b", "src_b"}}));
    // Holds each key once, with w as the value, and no predicate lists. It is the build side of
    // st:mat, so a joined row of src_a appears at most once there.
    w.names.push_back(def("st:uniq", Exact, "SELECT gpu_upload_rows_exact('{N}', k, w, [], []) FROM {S}",
                          "upload.gpu_upload_rows_exact", {{"K", "k"}, {"V", "w"}}, {{"src_u", "src_u"}}));
    w.names.push_back(def("st:big", PairI64, "SELECT gpu_upload_pair('{N}', g, x) FROM {S}", "upload.gpu_upload_pair_big",
                          {{"K", "g"}, {"V", "x"}}, {{"src_big", "src_big"}}));
    // Needs st:rows and st:uniq to be resident when it runs. The output list gives key, value and
    // one extra integer column; b.v is the value of st:uniq, that is w. The text has no marks, so
    // upload_sql returns it unchanged.
    w.materialize = "SELECT gpu_join_materialize('st:mat', 'st:rows', 'k', 'st:uniq', 'k', 'p.k, p.v, b.v')";
    // The source is the same inner join written natively, with its columns named k, v and w as the
    // Mat templates expect. It can stand as {S} because it is an aliased subquery.
    w.names.push_back(def("st:mat", Mat, w.materialize, "join.materialize", kv,
                          {{"src_a join src_u", "(SELECT a.k AS k, a.v AS v, b.w AS w FROM src_a a JOIN src_u b ON a.k = b.k) j"}}));
    const std::string store = std::string(kSharedStore) + ":";
    // Three views share one stored target, the one holding all five columns: an exact pair, a pair
    // with predicate columns, and a keyless form. None has an upload of its own.
    w.names.push_back(view(store + "k,v", store + "k,v,i0,d,s:store", Exact, whole, Data::Fixed, 0));
    w.names.push_back(view(store + "k,v,i0,d,s", store + "k,v,i0,d,s:store", Rows, whole, Data::Fixed, 0));
    w.names.push_back(view(store + "-,v:global", store + "k,v,i0,d,s:store", Global, whole, Data::Fixed, 0));
    // The first statement writes the target of the three views above. The other two write narrower
    // column sets under the same stem, so a prefix on the stem covers them all.
    w.store_uploads = {
        {"SELECT gpu_upload_columns('" + store + "k,v,i0,d,s:store', id, [k, v, i0], [d], [s]) FROM src_a",
         "upload.gpu_upload_columns"},
        // Rows in any order: the store places them by id.
        {"SELECT gpu_upload_columns('" + store + "k,v:store', id, [k, v], [], []) FROM (SELECT * FROM src_a ORDER BY random())",
         "upload.gpu_upload_columns_placed"},
        {"SELECT gpu_upload_columns('" + store + "i0,d,s:store', id, [i0], [d], [s]) FROM src_a", "upload.gpu_upload_columns"},
    };
    // A stand-alone entry that gives the join templates a name to belong to, since they spell out
    // their own sets. Its single variant has an empty source but must be there, because the probe
    // loop stores one answer per variant. Among those templates, join.left_sum weights v by its
    // matches, at least 1: 25 matches add v 25 times, none adds it once.
    NameDef joins;
    joins.name = joins.target = "joins";
    joins.kind = Joins;
    joins.variants = {{"fixed sets", ""}};
    w.names.push_back(joins);

    // Numbering starts at 1 because owner 0 marks the sets that belong to no uploader. Each
    // uploader gets its own names, such as u1:pair, so no two of them write the same set.
    for (int t = 1; t <= uploaders; ++t) {
        const std::string u = "u" + std::to_string(t) + ":";
        w.names.push_back(def(u + "pair", PairI64, "SELECT gpu_upload_pair('{N}', k, v) FROM {S}", "session.gpu_upload_pair",
                              kv, segmented, Data::Segments, t));
        w.names.push_back(def(u + "col", ColI64, "SELECT gpu_upload('{N}', v) FROM {S}", "session.gpu_upload",
                              {{"V", "v"}}, segmented, Data::Segments, t));
        w.names.push_back(def(u + "exact", Exact, "SELECT gpu_upload_pair_exact('{N}', k, v) FROM {S}",
                              "session.gpu_upload_pair_exact", kv, segmented, Data::Segments, t));
        w.names.push_back(def(u + "rows", Rows, "SELECT gpu_upload_rows_exact('{N}', k, v, [i0], [d], [s]) FROM {S}",
                              "session.gpu_upload_rows_exact", kv, segmented, Data::Segments, t));
        // Uploader 1 gets the ending 101, uploader 2 gets 102, which keeps these stores apart from
        // the shared one.
        const std::string key = "tavix:v1:stress:main:src_a:" + std::to_string(100 + t);
        w.session_store_keys.push_back(key);
        // Unlike the shared views, this one carries its upload, and {N} there becomes the target
        // ending in ":store".
        NameDef v = view(key + ":k,v", key + ":k,v:store", Exact, segmented, Data::Segments, t,
                         "SELECT gpu_upload_columns('{N}', id, [k, v], [], []) FROM {S}");
        // Replaces the family that view() assigns, so these uploads are reported apart from those
        // of the shared store.
        v.upload_family = "session.gpu_upload_columns";
        w.names.push_back(v);
    }

    // Sets over mut have a single variant, and the code below relies on it: each name, and each
    // probe, has room for just one slot.
    const std::vector<Variant> changing{{"mut", "mut"}};
    w.names.push_back(def("mt:exact", Exact, "SELECT gpu_upload_pair_exact('{N}', g, x) FROM {S}", "upload.changing_pair_exact",
                          {{"K", "g"}, {"V", "x"}}, changing, Data::Versions, 1));
    w.names.push_back(def("mt:pair", PairI64, "SELECT gpu_upload_pair('{N}', g, x) FROM {S}", "upload.changing_pair",
                          {{"K", "g"}, {"V", "x"}}, changing, Data::Versions, 1));

    w.templates = templates();
    // Both lists run parallel to w.names, so all names must have been added by now. A slot of -1
    // means the counts are fixed and stand in w.counts.
    w.counts.resize(w.names.size());
    w.count_slot.assign(w.names.size(), -1);
    for (std::size_t i = 0; i < w.names.size(); ++i) {
        const NameDef& n = w.names[i];
        // The joins entry has no table and no count statement; its counts stay empty.
        if (n.kind == Joins) continue;
        std::map<std::string, std::string> values = n.cols;
        for (const Variant& v : n.variants) {
            values["S"] = v.from;
            const std::string sql = fill(n.counts, values);
            if (n.data == Data::Versions) {
                // The size before the push is the index the statement will get. As per_version is
                // still empty here, mt:exact takes slot 0 and mt:pair slot 1.
                w.count_slot[i] = static_cast<int>(w.per_version.size());
                w.per_version.push_back(sql);
                continue;
            }
            const Table t = native(connection, sql);
            // Counts are kept in variant order. A NULL becomes the text "NULL", which is what a
            // joined set has as its second number.
            w.counts[i].push_back({t.rows.at(0).at(0).value_or("NULL"), t.rows.at(0).at(1).value_or("NULL")});
        }
    }
    for (std::size_t i = 0; i < w.names.size(); ++i) {
        const NameDef& n = w.names[i];
        for (std::size_t j = 0; j < w.templates.size(); ++j) {
            const Template& t = w.templates[j];
            // A template's kinds is a union of bits and a name has one, so a non-zero result means
            // the template applies. st:col, for instance, passes for six: three reductions, info,
            // topk_rows and groupby.count. Templates flagged ties are not used on changing data.
            if ((t.kinds & n.kind) == 0 || (t.ties && n.data == Data::Versions)) continue;
            Probe p;
            p.name = static_cast<int>(i);
            p.tmpl = static_cast<int>(j);
            // Filled once, outside the variant loop: the resident query is the same whichever rows
            // were uploaded, and only the native statement depends on {S}.
            p.sql = fill(t.tavix, {{"N", n.name}});
            std::map<std::string, std::string> values = n.cols;
            for (const Variant& v : n.variants) {
                values["S"] = v.from;
                const std::string sql = fill(t.native, values);
                // With changing data the answer depends on the version of mut, so the statement is
                // kept and expected stays empty.
                if (n.data == Data::Versions) {
                    p.slot = static_cast<int>(w.per_version.size());
                    w.per_version.push_back(sql);
                } else {
                    // Answers are appended in variant order, so the index of the uploaded variant
                    // picks the answer to compare with.
                    p.expected.push_back(native(connection, sql));
                }
            }
            w.probes.push_back(std::move(p));
        }
    }

    // Plain statements over src_a, without ORDER BY. The false flag says row order carries no
    // meaning in the comparison.
    for (const char* sql : {
             "SELECT k, sum(v), count(*) FROM src_a GROUP BY k",
             "SELECT s, sum(v), avg(v) FROM src_a GROUP BY s",
             "SELECT k, i0, count(*), max(v) FROM src_a GROUP BY k, i0",
             "SELECT k, sum(v) FROM src_a WHERE i0 > 0 AND d < 20 GROUP BY k HAVING sum(v) > 0",
             "SELECT count(*), sum(v), min(v) FROM src_a WHERE s = 'c3'",
             "SELECT k, min(d), max(d), count(d) FROM src_a GROUP BY k",
             "SELECT k, avg(i0), count(*) FROM src_a WHERE s IN ('c1', 'c2') GROUP BY k HAVING count(*) > 3",
         })
        w.client_fixed.push_back({sql, false, native(connection, sql)});
    // These are ordered, and each ORDER BY settles ties: two end with the key k, the other sorts
    // by its group key s. The order, and the rows that LIMIT keeps, are therefore fully
    // determined.
    for (const char* sql : {
             "SELECT k, sum(v) AS t FROM src_a GROUP BY k ORDER BY t DESC, k LIMIT 3",
             "SELECT s, count(*) FROM src_a WHERE k IS NOT NULL GROUP BY s ORDER BY s",
             "SELECT k, sum(v) AS t FROM src_a GROUP BY k ORDER BY t, k LIMIT 4",
         })
        w.client_fixed.push_back({sql, true, native(connection, sql)});
    // Must be read before the push below, so that it names the row count statement.
    w.rows_slot = static_cast<int>(w.per_version.size());
    w.per_version.push_back("SELECT count(*) FROM mut");
    // Appends the same text twice: to per_version for the expected answer, and as a client
    // statement that knows its slot. The slot is taken before the push; swapping the two steps
    // would point each statement at the next one's answer.
    auto changing_statement = [&](const char* sql, bool ordered) {
        ClientStatement c{sql, ordered, {}, static_cast<int>(w.per_version.size())};
        w.per_version.push_back(sql);
        w.client_changing.push_back(c);
    };
    changing_statement("SELECT g, sum(x), count(*) FROM mut GROUP BY g", false);
    changing_statement("SELECT g, min(x), max(x), avg(x) FROM mut WHERE x > 0 GROUP BY g", false);
    changing_statement("SELECT g, count(*) FROM mut GROUP BY g HAVING sum(x) > 0", false);
    changing_statement("SELECT count(*), sum(x), max(x) FROM mut", false);
    changing_statement("SELECT g, count(x), sum(x) FROM mut WHERE t = 'a' GROUP BY g", false);
    changing_statement("SELECT g, sum(x) FROM mut WHERE y < 10 GROUP BY g", false);
    // The only ordered one of this group, with g as the second sort key so that equal sums cannot
    // change which two rows are kept.
    changing_statement("SELECT g, sum(x) AS s FROM mut GROUP BY g ORDER BY s DESC, g LIMIT 2", true);

    // Narrow prefixes often, wide ones now and then.
    for (const NameDef& n : w.names)
        if (n.kind != Joins && n.listed_kind != "view") w.prefixes.push_back(n.name);
    // The list mixes whole groups such as "st", a single set and stems of stores. A repeated entry
    // doubles that prefix's share in an even draw. With fewer than two uploaders, "u2" matches
    // none of the names built here.
    for (const char* p : {"st", "u1", "u2", "mt", "st:mat", "tavix:v1:stress", "tavix:v1:memory:main:src_a",
                          "tavix:v1:memory:main:mut", "tavix:v1:memory:main:mut", "tavix:v1:memory"})
        w.prefixes.push_back(p);
    // Entered twice for the same reason. The loop above skips views, so the shared store is
    // reached through its stem.
    w.prefixes.push_back(kSharedStore);
    w.prefixes.push_back(kSharedStore);
    for (const std::string& key : w.session_store_keys) w.prefixes.push_back(key);
    // Views are included here under their own names, not their targets; only the joins entry,
    // which is no set, is left out.
    for (const NameDef& n : w.names)
        if (n.kind != Joins) w.drop_names.push_back(n.name);
    // Names of one component of a pair, the form that reductions such as '{N}.v' also use, so that
    // drops are tried on a part as well as on a whole set.
    for (const char* n : {"st:pair.k", "st:pairf.v", "u1:pair.v", "mt:pair.k"}) w.drop_names.push_back(n);
    return w;
}

} // namespace tavix::stress

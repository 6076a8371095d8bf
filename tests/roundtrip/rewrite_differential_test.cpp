// Seeded random statements of the shapes the rewrite serves (every key kind,
// the aggregates, WHERE terms with constants at the types' boundaries, HAVING,
// ORDER BY / LIMIT, the session's order settings) over seeded random data.
// Each statement is rewritten through the loaded extension and run beside
// the original: the rows must be DuckDB's own, or the rewritten statement
// fails with TAVIX_TIES where the first k+1 rows really tie, or with
// TAVIX_STALE where the table was changed under the set.
//
// TAVIX_REWRITE_SEED and TAVIX_REWRITE_STATEMENTS change the seed and count.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "duckdb_session.hpp"
#include "exact_sets.hpp"
#include "rewrite_test_support.hpp"

namespace tavix_ext {
namespace {

using test::json;
using test::Rows;

// An unset or empty variable gives the fallback, but text that does not start with a number gives
// 0, as strtoull does.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// NULLs in every column, 64-bit and 32-bit extremes (sums beyond 64 bits),
// NaN, infinity and negative zero, quotes, non-ASCII and empty strings, a
// leap day among the dates.
std::string table_sql(std::uint64_t seed) {
    // The reduced seed salts every hash; the default seed 20261215 becomes 261155.
    const std::string s = std::to_string(seed % 1000003);
    // Each k is a separate stream of values per row, so whether a column is NULL does not depend
    // on which value it would hold. Reusing a k would tie two choices together, as is done on
    // purpose where one hash picks between two extremes.
    auto h = [&](int k) { return "hash(i, " + s + ", " + std::to_string(k) + ")"; };
    const std::string texts = "['', 'a', 'A', 'O''Brien', 'ünï', 'x y', 'zz', 'b;c']";
    return "CREATE TABLE r AS SELECT i,\n"
           "  CASE WHEN " + h(1) + " % 17 = 0 THEN NULL ELSE (" + h(2) + " % 7)::INTEGER - 3 END AS g1,\n"
           "  CASE WHEN " + h(3) + " % 23 = 0 THEN NULL ELSE (" + h(4) + " % 41)::SMALLINT - 20 END AS g2,\n"
           "  CASE WHEN " + h(5) + " % 19 = 0 THEN NULL ELSE " + texts + "[(" + h(6) + " % 8)::INTEGER + 1] END AS gs,\n"
           "  CASE WHEN " + h(7) + " % 29 = 0 THEN NULL ELSE DATE '2024-02-25' + (" + h(8) + " % 10)::INTEGER END AS gd,\n"
           "  CASE WHEN " + h(9) + " % 31 = 0 THEN NULL ELSE ((" + h(10) + " % 41)::INTEGER - 20) / 4 END::DECIMAL(6,2) AS gdec,\n"
           "  CASE WHEN " + h(11) + " % 37 = 0 THEN NULL ELSE make_timestamp(1704067200000000 + (" + h(12) +
           " % 9)::BIGINT * 1000001) END AS gts,\n"
           "  CASE WHEN " + h(13) + " % 13 = 0 THEN NULL WHEN " + h(14) + " % 211 = 0 THEN 9223372036854775807 WHEN " +
           h(14) + " % 211 = 1 THEN -9223372036854775808 ELSE (" + h(15) + " % 2000001)::BIGINT - 1000000 END AS v,\n"
           "  CASE WHEN " + h(16) + " % 11 = 0 THEN NULL WHEN " + h(17) + " % 97 = 0 THEN 2147483647 WHEN " + h(17) +
           " % 97 = 1 THEN -2147483648 ELSE (" + h(18) + " % 2001)::INTEGER - 1000 END::INTEGER AS w,\n"
           "  CASE WHEN " + h(19) + " % 7 = 0 THEN NULL ELSE (" + h(20) + " % 256)::INTEGER - 128 END::TINYINT AS t,\n"
           "  CASE WHEN " + h(21) + " % 9 = 0 THEN NULL ELSE ((" + h(22) + " % 2000001)::BIGINT - 1000000) / 1000 END"
           "::DECIMAL(12,3) AS p,\n"
           "  CASE WHEN " + h(23) + " % 10 = 0 THEN NULL WHEN " + h(24) + " % 53 = 0 THEN 'nan'::DOUBLE WHEN " + h(24) +
           " % 53 = 1 THEN 'inf'::DOUBLE WHEN " + h(24) + " % 53 = 2 THEN -0.0 ELSE ((" + h(25) +
           " % 4001)::INTEGER - 2000) / 16 END::DOUBLE AS f,\n"
           "  CASE WHEN " + h(26) + " % 8 = 0 THEN NULL ELSE " + texts + "[(" + h(27) + " % 8)::INTEGER + 1] END AS s,\n"
           "  CASE WHEN " + h(28) + " % 6 = 0 THEN NULL ELSE (" + h(29) + " % 65536)::INTEGER - 32768 END::SMALLINT AS sm\n"
           "FROM range(4000) q(i)";
}

// Single keys of each type, packed keys (g1+g2) and tuple keys (gs+g1, g1+gd+gdec). Every payload
// is v, p or t, because upload_sql stores the payload as an integer.
const std::vector<std::string> kSets = {
    "g1,v,w,t,p,f,s,gd", "g2,v,w,p,f",    "gs,v,w,t,f,s", "gd,p,v,w", "gdec,v,w,f", "gts,v,t",
    "g1+g2,v,w,f,s",     "gs+g1,v,w,p",   "g1+gd+gdec,v,t", "sm,t,v,p", "g1,t,sm,w",
};

// One statement in parts, so that it can be rebuilt without its LIMIT.
struct Statement {
    // Select list as written, with any " AS oN" included.
    std::vector<std::string> items;
    // Parallel to items: true where the item is a key column, false for an aggregate.
    std::vector<bool> is_key;
    std::string from_where_group; // " FROM ... GROUP BY ..." and any HAVING
    // Zero-based positions in items, in ORDER BY order; they also index the columns of a result
    // row.
    std::vector<std::size_t> order_items;
    std::string order_by;
    // A limit of -1 and an offset of 0 mean that the clause is left out.
    std::int64_t limit = -1, offset = 0;
    bool total = false; // the ORDER BY orders every group uniquely

    // The statement without LIMIT and OFFSET, which the test runs to see every group in order.
    std::string head() const {
        std::string out = "SELECT ";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
        return out + from_where_group + order_by;
    }
    std::string sql() const {
        std::string out = head();
        if (limit >= 0) out += " LIMIT " + std::to_string(limit);
        if (offset > 0) out += " OFFSET " + std::to_string(offset);
        return out;
    }
};

// Draws random statements over the sets. The test takes its own decisions from the same generator,
// so adding, removing or reordering a single draw changes every statement after it for a given
// seed. std::shuffle and the real distribution are not fixed by the standard either, so another
// standard library may produce other statements from the same seed.
class Generator {
public:
    Generator(std::uint64_t seed, const test::ExactSets& sets) : rng_(seed), sets_(sets) {}

    Statement next(int& set) {
        // Handed back to the caller, which must build the context for the same set that the
        // statement was drawn from.
        set = static_cast<int>(pick(sets_.size()));
        const auto entries = test::split(sets_.spec(set), ',');
        const auto key = sets_.key_of(set);
        std::vector<std::string> columns, measures; // what WHERE and the aggregates may read
        // Only a key of one column can be filtered on; the columns of a composite key are kept out
        // of WHERE.
        if (key.size() == 1) columns.push_back(key[0]);
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (entries[i] == "-") continue;
            columns.push_back(entries[i]);
            // DOUBLE and VARCHAR aggregates are refused outright; a few keep the refusal exercised.
            const ColType t = type_of(entries[i]);
            if ((!t.is_double && !t.varchar) || chance(0.05)) measures.push_back(entries[i]);
        }
        if (measures.empty()) measures.push_back(entries[1]);

        Statement st;
        std::vector<std::pair<std::string, bool>> items;
        // Keys may be missing from the select list although they are always grouped by, so
        // different groups can give equal rows.
        for (const auto& k : key)
            if (chance(0.75)) items.push_back({k, true});
        // One to three aggregates, so the select list is never empty even when no key was chosen.
        const std::size_t aggregates = 1 + pick(3);
        for (std::size_t i = 0; i < aggregates; ++i) items.push_back({aggregate(measures), false});
        std::shuffle(items.begin(), items.end(), rng_);
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::string text = items[i].first;
            // Numbered after the shuffle by position, which keeps aliases unique even if the same
            // aggregate was drawn twice.
            if (chance(0.3)) text += " AS o" + std::to_string(i);
            st.items.push_back(text);
            st.is_key.push_back(items[i].second);
        }

        st.from_where_group = " FROM r";
        // The repeated entries are weights: no term and one term come up twice as often as two or
        // three.
        const std::size_t terms = std::vector<std::size_t>{0, 0, 1, 1, 2, 3}[pick(6)];
        for (std::size_t i = 0; i < terms; ++i)
            st.from_where_group += (i ? " AND " : " WHERE ") + where_term(columns[pick(columns.size())]);
        st.from_where_group += " GROUP BY ";
        for (std::size_t i = 0; i < key.size(); ++i) st.from_where_group += (i ? ", " : "") + key[i];
        // The HAVING aggregate is drawn separately and need not appear in the select list.
        if (chance(0.25)) {
            const std::string agg = aggregate(measures);
            st.from_where_group += " HAVING " + agg + " " + comparison() + " " + threshold(agg);
        }

        if (chance(0.55)) {
            std::vector<std::size_t> order(items.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), rng_);
            // Keeps one or two of the shuffled items, or just one if there is only one.
            order.resize(1 + pick(std::min<std::size_t>(2, order.size())));
            // Often every selected key after them: then the order is total when all keys are selected.
            if (chance(0.4))
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (items[i].second && std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
            // Each key occurs at most once in items, so reaching key.size() means that all
            // grouping columns are ordered and no two groups can tie. For g1+g2 with only g1
            // selected the count stops at 1 and the order stays partial.
            std::size_t keys_ordered = 0;
            for (std::size_t i : order) keys_ordered += items[i].second ? 1 : 0;
            st.total = keys_ordered == key.size();
            st.order_items = order;
            for (std::size_t j = 0; j < order.size(); ++j) {
                const std::size_t i = order[j];
                // An item can be named by its alias, its one-based position or its expression;
                // substr skips the four characters of " AS ". Item 0, "sum(v) AS o0", may thus be
                // ordered as o0, 1 or sum(v).
                const auto alias = st.items[i].find(" AS ");
                std::string term = alias != std::string::npos && chance(0.5) ? st.items[i].substr(alias + 4)
                                   : chance(0.5)                             ? std::to_string(i + 1)
                                                                             : items[i].first;
                // The empty choices here and in the next line leave direction and NULL placement
                // to the session settings, which the test varies.
                term += std::vector<std::string>{"", " ASC", " DESC"}[pick(3)];
                term += std::vector<std::string>{"", "", " NULLS FIRST", " NULLS LAST"}[pick(4)];
                st.order_by += (j ? ", " : " ORDER BY ") + term;
            }
            // LIMIT is drawn only together with ORDER BY. Without an order DuckDB could return any
            // rows, and the test's comparison of sorted results would no longer hold.
            if (chance(0.7)) st.limit = std::vector<std::int64_t>{1, 2, 3, 5, 8, 40}[pick(6)];
            if (st.limit > 0 && chance(0.1)) st.offset = 1 + static_cast<std::int64_t>(pick(3));
        }
        return st;
    }

    // Gives 0 to n - 1, and 0 for n = 0 instead of dividing by zero; a caller that indexes with
    // the result still needs a list with entries.
    std::size_t pick(std::size_t n) { return n ? static_cast<std::size_t>(rng_() % n) : 0; }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

private:
    ColType type_of(const std::string& column) const { return parse_type(sets_.types().at(column)); }

    std::string aggregate(const std::vector<std::string>& columns) {
        if (chance(0.15)) return "count(*)";
        const std::string c = columns[pick(columns.size())];
        const ColType t = type_of(c);
        // sum and avg are offered only where the type can be added up; dates and timestamps get
        // count, min and max. sum is listed twice to be drawn twice as often.
        std::vector<std::string> names = {"count", "min", "max"};
        if (t.integral || t.decimal) names.insert(names.end(), {"sum", "sum", "avg"});
        return names[pick(names.size())] + "(" + c + ")";
    }

    std::string comparison() { return std::vector<std::string>{"=", "!=", "<>", "<", "<=", ">", ">="}[pick(7)]; }

    std::string where_term(const std::string& c) {
        // Shapes 5 to 9 all fall through to the plain comparison at the end, which makes it half
        // of all terms.
        const int shape = static_cast<int>(pick(10));
        if (shape == 0) return c + " IS NULL";
        if (shape == 1) return c + " IS NOT NULL";
        // The two bounds are drawn independently, so the lower may exceed the upper, and the term
        // then matches no row.
        if (shape == 2) return c + " BETWEEN " + literal(c) + " AND " + literal(c);
        if (shape == 3) {
            std::string list = literal(c);
            // Adds up to two entries to the first, which is never NULL here, so the list is never
            // empty. With a NULL in it, a value that matches nothing compares as NULL rather than
            // false.
            for (std::size_t i = pick(3); i-- > 0;) list += ", " + (chance(0.15) ? std::string("NULL") : literal(c));
            return c + " IN (" + list + ")";
        }
        // Strings are compared for equality only, though BETWEEN above can still order them.
        const std::string cmp = type_of(c).varchar ? std::vector<std::string>{"=", "!=", "<>"}[pick(3)] : comparison();
        if (shape == 4) {
            // Swapping the sides must keep the meaning: c < 5 is written as 5 > c, while equality
            // and inequality stay as they are.
            static const std::map<std::string, std::string> mirror = {{"=", "="},  {"!=", "!="}, {"<>", "<>"},
                                                                       {"<", ">"},  {"<=", ">="}, {">", "<"},
                                                                       {">=", "<="}};
            return literal(c) + " " + mirror.at(cmp) + " " + c;
        }
        return c + " " + cmp + " " + literal(c);
    }

    // Constants at and around the column type's edges, and ones the data holds.
    std::string literal(const std::string& c) {
        const ColType t = type_of(c);
        auto one_of = [&](const std::vector<std::string>& options) { return options[pick(options.size())]; };
        // Both ends are included: near(-20, 20) picks one of 41 values. All options of a list are
        // built before one is picked, so each near call uses up a draw even when its value is not
        // chosen.
        auto near = [&](std::int64_t lo, std::int64_t hi) {
            return std::to_string(lo + static_cast<std::int64_t>(pick(static_cast<std::size_t>(hi - lo + 1))));
        };
        if (t.varchar) return one_of({"''", "'a'", "'A'", "'O''Brien'", "'ünï'", "'x y'", "'zz'", "'nope'", "'b;c'"});
        // The table holds 2024-02-25 to 2024-03-05, so the list has both ends and the day beyond
        // each of them.
        if (t.date)
            return "DATE '" + one_of({"2024-02-24", "2024-02-25", "2024-02-28", "2024-02-29", "2024-03-01", "2024-03-05",
                                      "2024-03-06", "1970-01-01", "0001-01-01"}) + "'";
        // The column steps by 1.000001 seconds, so 00:00:04.000004 is a value it can hold while
        // 00:00:04 falls just beside it.
        if (t.timestamp)
            return "TIMESTAMP '" + one_of({"2024-01-01 00:00:00", "2024-01-01 00:00:01.000001", "2024-01-01 00:00:04",
                                           "2024-01-01 00:00:04.000004", "2024-01-01 00:00:08.000008", "2023-12-31 23:59:59.999999",
                                           "2024-01-01 00:00:09"}) + "'";
        // The column holds sixteenths from -125 to 125, so n/16 can match exactly. Others test
        // conversion: 9007199254740993 is 2^53 + 1, which no double holds, and 5e-324 is rounded
        // to the smallest positive one.
        if (t.is_double)
            return one_of({"0", "-0.0", "0.1", "12.3", "0.125", "-7.5", "2.5e-3", "1e308", "-1e308", "1.7976931348623157e308",
                           "9007199254740993", "0.30000000000000004", "5e-324", "124.9375", "-125",
                           near(-2000, 2000) + "/16", "'inf'::DOUBLE", near(-125, 125) + ".0625"});
        if (t.decimal) {
            // The largest value of the type: 9999.99 for DECIMAL(6,2). The option made of 1 and
            // zeros, here 10000, is the first whole number that no longer fits.
            const std::string edge = std::string(static_cast<std::size_t>(t.width - t.scale), '9') + "." +
                                     std::string(static_cast<std::size_t>(t.scale), '9');
            return one_of({"0", "1.5", "-0.001", "0.0005", edge, "-" + edge, "1" + std::string(t.width - t.scale, '0'),
                           "12.3456789012345678", near(-1000, 1000), near(-999, 999) + ".25", "-4.75", "2.0", "1e2"});
        }
        // The widest range is the default, and the named narrower types replace it below.
        std::int64_t lo = INT64_MIN, hi = INT64_MAX;
        const std::string n = sets_.types().at(c);
        if (n == "TINYINT") lo = -128, hi = 127;
        if (n == "SMALLINT") lo = -32768, hi = 32767;
        if (n == "INTEGER") lo = INT32_MIN, hi = INT32_MAX;
        std::vector<std::string> options = {std::to_string(lo), std::to_string(hi), "0", "-1", "2.5", "3.0", "1e2",
                                            near(-20, 20), near(-1000, 1000), "18446744073709551615"};
        // One step outside the type, such as -129 and 128 for TINYINT. BIGINT is left out because
        // lo - 1 and hi + 1 would overflow the int64_t they are computed in.
        if (lo != INT64_MIN) options.insert(options.end(), {std::to_string(lo - 1), std::to_string(hi + 1)});
        return one_of(options);
    }

    std::string threshold(const std::string& agg) {
        if (agg.rfind("count", 0) == 0) return std::to_string(pick(120));
        // Takes the name between the parentheses: for min(gd) the bracket is at 3 and the length
        // 7, so two characters from position 4 give gd.
        const std::string c = agg.substr(agg.find('(') + 1, agg.size() - agg.find('(') - 2);
        if (agg.rfind("sum", 0) == 0)
            return std::vector<std::string>{"0", "-1", "9223372036854775807", std::to_string(pick(4000000)) + "000",
                                            "-" + std::to_string(pick(4000000)), "1.5", "-17", "250000"}[pick(8)];
        if (agg.rfind("avg", 0) == 0) return std::vector<std::string>{"0", "-0.5", "1.25", "3", "-100"}[pick(5)];
        // min and max return a value of the column itself, so the column's own constants fit.
        return literal(c);
    }

    std::mt19937_64 rng_;
    // Held by reference, so the sets must outlive the generator.
    const test::ExactSets& sets_;
};

// Cuts a row down to the given columns in the given order, so that rows can be compared by their
// ordering values alone.
std::vector<std::optional<std::string>> projection(const std::vector<std::optional<std::string>>& row,
                                                   const std::vector<std::size_t>& columns) {
    std::vector<std::optional<std::string>> out;
    for (std::size_t c : columns) out.push_back(row.at(c));
    return out;
}

// Each pass sets the session, runs the statement natively, rewrites it, runs the result and
// compares. A pass must leave the settings and the table as it found them, since all statements
// share one session and one upload.
TEST(RewriteDifferential, RandomStatementsAnswerAsDuckDBOrFailWithTheirCode) {
    const std::uint64_t seed = env_number("TAVIX_REWRITE_SEED", 20261215);
    const std::uint64_t count = env_number("TAVIX_REWRITE_STATEMENTS", 600);
    SCOPED_TRACE("TAVIX_REWRITE_SEED=" + std::to_string(seed));
    tavix_host::Session db;
    // The order matters: the upload function comes with the extension, and ExactSets reads the oid
    // of a table that must already exist.
    db.load_extension(TAVIX_EXTENSION_FILE);
    db.query(table_sql(seed));
    test::ExactSets sets(db, "r", kSets);
    sets.upload_all();
    Generator gen(seed, sets);

    // Counts outcomes by name. Stale and tied statements are counted again under their own names,
    // on top of their "rewritten" entry.
    std::map<std::string, int> tally;
    for (std::uint64_t n = 0; n < count; ++n) {
        int set = 0;
        const Statement st = gen.next(set);
        const std::string sql = st.sql();
        SCOPED_TRACE("statement " + std::to_string(n) + " on set " + std::to_string(set) + ": " + sql);

        const char* null_orders[] = {"nulls_last", "nulls_first", "nulls_first_on_asc_last_on_desc"};
        const bool odd_settings = gen.chance(0.3);
        // Set before the native run and before context_for reads the settings, so that DuckDB, the
        // context and the rewritten statement all see the same session.
        if (odd_settings) {
            db.query(std::string("SET default_null_order = '") + null_orders[gen.pick(3)] + "'");
            db.query(gen.chance(0.5) ? "SET default_order = 'desc'" : "SET default_order = 'asc'");
        }
        Rows native;
        bool native_ok = true;
        try {
            native = db.query(sql).rows;
        } catch (const std::exception&) {
            native_ok = false; // e.g. a constant DuckDB cannot cast; nothing to compare
        }
        json ctx = sets.context_for(sql, set);
        // Drops the setting from the context only; the session keeps it, and a statement that is
        // still rewritten must give the same rows.
        if (gen.chance(0.2)) ctx.erase("default_null_order");
        if (gen.chance(0.1)) ctx.erase("default_order");
        const json out = sets.rewrite(sql, ctx);
        const bool rewritten = out["tavix"].value("rewritten", false);
        // A refusal is an accepted outcome and is only counted here; the check at the end of the
        // test bounds how many there may be.
        if (!rewritten || !native_ok) {
            ++tally[rewritten ? "rewritten, native failed" : "refused: " + out["tavix"].value("reason", std::string())];
            if (std::getenv("TAVIX_REWRITE_VERBOSE")) std::cout << out["tavix"].value("detail", std::string()) << "\n";
            // The continue skips the reset at the end of the loop, so the settings have to be
            // restored here too.
            if (odd_settings) db.query("RESET default_null_order; RESET default_order");
            continue;
        }
        const std::string form = out["tavix"].value("form", std::string());
        ++tally["rewritten " + form];
        const std::string rewritten_sql = test::sql_of(db, out);
        SCOPED_TRACE("rewritten: " + rewritten_sql);

        const bool change_table = gen.chance(0.05);
        // The generated rows have i from 0 to 3999, so -1 marks this one row and the DELETE
        // removes nothing else. The native rows were read before the change and are not compared
        // in this case.
        if (change_table) db.query("INSERT INTO r (i) VALUES (-1)");
        Rows got;
        std::string failure;
        try {
            got = db.query(rewritten_sql).rows;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (change_table) {
            // Runs before the check so that the next statement finds the old contents. Later
            // passes need the set to be accepted again, as the branch below allows no failure but
            // TAVIX_TIES.
            db.query("DELETE FROM r WHERE i = -1");
            EXPECT_NE(failure.find("TAVIX_STALE: "), std::string::npos) << "answered from a stale set: " << failure;
            ++tally["stale as expected"];
        } else if (!failure.empty()) {
            // Only a top-k cut through tied values may refuse at run time.
            ASSERT_NE(failure.find("TAVIX_TIES: "), std::string::npos) << failure;
            ASSERT_EQ(form, "topk");
            // Runs the full ordering in DuckDB to prove the tie independently of the extension.
            Statement whole = st;
            whole.limit = -1;
            const Rows all = db.query(whole.head()).rows;
            const std::size_t ranked = st.order_items.at(0);
            bool tie = false;
            // Compares neighbours among the first limit + 1 rows by the first ordering item: LIMIT
            // 3 checks the pairs 0-1, 1-2 and 2-3. The row after the cut counts because a tie with
            // it leaves open which row belongs in the result. Two NULLs are equal here.
            for (std::size_t i = 1; i < all.size() && i <= static_cast<std::size_t>(st.limit); ++i)
                tie = tie || all[i][ranked] == all[i - 1][ranked];
            EXPECT_TRUE(tie) << "TAVIX_TIES without a tie among the first " << st.limit + 1 << " rows";
            ++tally["ties"];
        } else if (st.total || st.order_items.empty()) {
            // Without ORDER BY the row order is open, so both sides are sorted first; with a total
            // order the rows must match position by position.
            if (st.order_items.empty()) {
                std::sort(got.begin(), got.end());
                std::sort(native.begin(), native.end());
            }
            EXPECT_EQ(got, native);
        } else {
            // A partial order: the ordering values in order, and only rows DuckDB could have returned.
            ASSERT_EQ(got.size(), native.size());
            // Tied rows may come in another order or be other rows than DuckDB's, but the ordering
            // values at each position are fixed.
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(projection(got[i], st.order_items), projection(native[i], st.order_items)) << "row " << i;
            Statement whole = st;
            whole.limit = -1;
            whole.offset = 0;
            Rows all = db.query(whole.head()).rows;
            // binary_search needs sorted input, and the query returned the rows in the statement's
            // order.
            std::sort(all.begin(), all.end());
            for (const auto& row : got) EXPECT_TRUE(std::binary_search(all.begin(), all.end(), row));
        }
        if (odd_settings) db.query("RESET default_null_order; RESET default_order");
        // An ASSERT in this body returns by itself; this stops the loop after a fatal failure
        // recorded inside a called helper, which returns only from that helper.
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::cout << "[ rewrite differential, seed " << seed << " ]\n";
    for (const auto& [what, n] : tally) std::cout << "  " << n << "  " << what << "\n";
    int served = 0;
    // The space in the prefix matters: "rewritten topk" counts as served, "rewritten, native
    // failed" does not. With the default 600 statements more than 200 must be served.
    for (const auto& [what, n] : tally)
        if (what.rfind("rewritten ", 0) == 0) served += n;
    // The grammar is meant to be mostly served: a change that refuses everything must not pass quietly.
    EXPECT_GT(served, static_cast<int>(count) / 3);
}

} // namespace
} // namespace tavix_ext

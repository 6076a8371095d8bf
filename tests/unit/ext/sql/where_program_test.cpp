// The WHERE program and filter text languages, as tables of
// (text -> terms or message), and their resolution against a set.

#include <gtest/gtest.h>

#include "backends/cpu/cpu_resident_column.hpp"
#include "backends/cpu/cpu_test_support.hpp"
#include "ext/store/identity_tag.hpp"
#include "ext/store/upload_buffer.hpp"
#include "ext/sql/where_program.hpp"

namespace tavix_ext {
namespace {

using tavix::PredOp;
using tavix::testing_support::error_of;

// Writes terms as compact text for the tables below: column, operator number, the constant in
// square brackets and each list value in braces. Terms are joined by a bar.
std::string describe(const std::vector<WhereTerm>& terms) {
    std::string out;
    for (const WhereTerm& t : terms) {
        if (!out.empty()) out += " | ";
        out += t.column + " " + std::to_string(static_cast<int>(t.op)) + " [" + t.literal + "]";
        for (const std::string& v : t.values) out += " {" + v + "}";
    }
    return out;
}

TEST(WhereProgram, Parses) {
    // Columns are lower-cased, but constants keep their quotes and doubled quotes, since they are
    // decoded later, when resolved against a set. Blank terms between semicolons are skipped. A
    // comma directly before the closing parenthesis adds no value.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {" ; ; ", ""},
        {"k = 1;", "k 0 [1]"},
        {"K >= 10", "k 5 [10]"},
        {"k>=10", "k 5 [10]"},
        {"i0 <> 3", "i0 1 [3]"},
        {"i0 != 3; f1 < -2.5", "i0 1 [3] | f1 2 [-2.5]"},
        {"i0 in (1,2,)", "i0 8 [] {1} {2}"},
        {"I0 IN(1, 'a''b' , x y)", "i0 8 [] {1} {'a''b'} {x y}"},
        {"i0 in (1 2)", "i0 8 [] {1 2}"},
        {"i0 = 1 2", "i0 0 [1 2]"},
        {"s0 = 'it''s'", "s0 0 ['it''s']"},
        {"s0 = 'a,b)'", "s0 0 ['a,b)']"},
        {"f1 IS NOT NULL; v is null", "f1 7 [] | v 6 []"},
        {"x ~", ""},
    };
    for (const auto& [text, want] : cases) {
        std::vector<WhereTerm> terms;
        const std::string error = parse_where_program(text, terms);
        // This entry expects a message instead of terms, so it is checked apart from the table's
        // second column.
        if (std::string(text) == "x ~") {
            EXPECT_EQ(error, "WHERE program: unknown operator in 'x ~'");
            continue;
        }
        EXPECT_EQ(error, "") << text;
        EXPECT_EQ(describe(terms), want) << text;
    }
}

TEST(WhereProgram, ReportsEveryMessage) {
    // Each message quotes the term that failed, not the whole program. Terms are cut at semicolons
    // even inside quotes, which is why 'a;b' is reported as 's0 = 'a'. A space between the comma
    // and the closing parenthesis makes an empty value and an error, unlike the bare trailing
    // comma accepted above.
    const std::pair<const char*, const char*> cases[] = {
        {"i0 => 3", "WHERE program: unknown operator in 'i0 => 3'"},
        {"x ~ 5", "WHERE program: unknown operator in 'x ~ 5'"},
        {"i0 like 'a%'", "WHERE program: unknown operator in 'i0 like 'a%''"},
        {"i0 is  null", "WHERE program: unknown operator in 'i0 is  null'"},
        {"= 5", "WHERE program: missing column in '= 5'"},
        {"i0 in (1, )", "WHERE program: bad 'in' list in 'i0 in (1, )'"},
        {"i0 in ( )", "WHERE program: bad 'in' list in 'i0 in ( )'"},
        {"i0 in (1;2)", "WHERE program: 'in' needs a parenthesised list in 'i0 in (1'"},
        {"i0 in (1 , , 2)", "WHERE program: bad 'in' list in 'i0 in (1 , , 2)'"},
        {"i0 in ('a)", "WHERE program: bad 'in' list in 'i0 in ('a)'"},
        {"i0 in ()", "WHERE program: empty 'in' list in 'i0 in ()'"},
        {"i0 in 1", "WHERE program: 'in' needs a parenthesised list in 'i0 in 1'"},
        {"i0 in", "WHERE program: 'in' needs a parenthesised list in 'i0 in'"},
        {"i0 =", "WHERE program: missing constant in 'i0 ='"},
        {"s0 = 'a;b'", "WHERE program: missing constant in 's0 = 'a'"},
        {"i0 = 'abc", "WHERE program: missing constant in 'i0 = 'abc'"},
        {"i0 = 1)", "WHERE program: trailing text in 'i0 = 1)'"},
        {"i0 = 1,2", "WHERE program: trailing text in 'i0 = 1,2'"},
        {"k = 1; i0 =", "WHERE program: missing constant in 'i0 ='"},
    };
    for (const auto& [text, message] : cases) {
        std::vector<WhereTerm> terms;
        EXPECT_EQ(parse_where_program(text, terms), message) << text;
    }
}

TEST(WhereProgram, Constants) {
    // The term serves only to give the messages context; its column and literal appear as (i0 ...
    // x).
    WhereTerm term;
    term.column = "i0";
    term.literal = "x";
    EXPECT_EQ(parse_i64_literal("-9223372036854775808", term), INT64_MIN);
    EXPECT_EQ(parse_i64_literal(" +42", term), 42);
    // 9223372036854775808 is one more than the largest BIGINT. A trailing space is refused,
    // although a leading one is accepted above.
    for (const char* bad : {"9223372036854775808", "'5'", "", "1.0", "5 "})
        EXPECT_EQ(error_of([&] { parse_i64_literal(bad, term); }),
                  std::string("WHERE program: '") + bad + "' is not a BIGINT constant (i0 ... x)");
    // Compared as bit patterns because doubles would hide the difference: NaN is unequal to
    // itself, and -0.0 equals 0.0. The named values may be quoted, whereas an ordinary number such
    // as '1.5' may not.
    const std::pair<const char*, std::uint64_t> specials[] = {
        {"NaN", 0x7ff8000000000000ULL},      {"'nan'", 0x7ff8000000000000ULL},
        {"'Infinity'", 0x7ff0000000000000ULL}, {"inf", 0x7ff0000000000000ULL},
        {"-inf", 0xfff0000000000000ULL},     {"'-INFINITY'", 0xfff0000000000000ULL},
        {"-0.0", 0x8000000000000000ULL},     {"1.5", 0x3ff8000000000000ULL},
    };
    for (const auto& [text, bits] : specials) EXPECT_EQ(parse_f64_literal_bits(text, term), bits) << text;
    // Values too large or too small for a DOUBLE are refused, not turned into infinity or zero.
    for (const char* bad : {"1e999", "1e-400", "abc", "", "'1.5'"})
        EXPECT_EQ(error_of([&] { parse_f64_literal_bits(bad, term); }),
                  std::string("WHERE program: '") + bad + "' is not a DOUBLE constant (i0 ... x)");
    WhereTerm bare;
    bare.column = "k";
    // Without a literal the text is the column alone, which is why messages about list values end
    // in (i0).
    EXPECT_EQ(term_text(bare), "k");
}

// A set with a VARCHAR key (dictionary of tuple-encoded keys), two BIGINT
// lanes, one DOUBLE lane and one VARCHAR lane with a dictionary.
std::shared_ptr<ResidentSet> string_keyed_set() {
    auto holder = std::make_shared<ResidentSet>();
    ResidentSet& set = *holder;
    set.name = "s";
    auto col = [] { return std::make_shared<tavix::CpuResidentColumn>(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{}, 0, tavix::Dtype::I64); };
    set.key = col();
    set.value = col();
    // Lanes are stored by kind: two BIGINT, then one DOUBLE, then one VARCHAR. So i0 and i1 are
    // lanes 0 and 1, f0 is lane 2 and s0 is lane 3.
    set.lanes = {col(), col(), col(), col()};
    set.n_i64_lanes = 2;
    set.n_f64_lanes = 1;
    set.n_str_lanes = 1;
    set.string_key = true;
    auto key_dict = std::make_shared<StringDict>();
    // Keys are kept in encoded form, length first, so abc is stored and hashed as 3:abc.
    const std::string abc = tuple_component("abc", 3);
    (*key_dict)[hash64(abc.data(), abc.size())] = abc;
    set.key_dict = key_dict;
    auto lane_dict = std::make_shared<StringDict>();
    (*lane_dict)[hash64("it's", 4)] = "it's";
    (*lane_dict)[hash64("x", 1)] = "not x"; // a planted collision
    set.lane_dicts = {lane_dict};
    return holder;
}

ResolvedWhere resolve(const ResidentSet& set, const std::string& text) {
    std::vector<WhereTerm> terms;
    const std::string error = parse_where_program(text, terms);
    // Turns a parse message into the same exception type that resolving throws, so the error table
    // can hold both kinds.
    if (!error.empty()) throw std::runtime_error(error);
    return resolve_where(set, terms, "fn");
}

TEST(WhereProgram, ResolvesAgainstASet) {
    // The predicates hold plain pointers to the set's columns, so the set must stay alive while
    // they are compared.
    const auto holder = string_keyed_set();
    const ResidentSet& set = *holder;
    const ResolvedWhere r = resolve(set, "k = 'abc'; s0 in ('it''s', 'zz'); i1 >= -3; f0 = nan; v is null; s0 != 'y'");
    ASSERT_EQ(r.preds.size(), 6u);
    EXPECT_EQ(r.preds[0].column, set.key.get());
    // A key literal is encoded before hashing, five bytes here; a lane literal such as it's is
    // hashed as plain text.
    EXPECT_EQ(r.preds[0].value, hash64("3:abc", 5));
    EXPECT_EQ(r.preds[1].column, set.lanes[3].get());
    // zz is in no dictionary but still counts as a list value. It cannot collide with a stored
    // string, so it simply matches nothing.
    EXPECT_EQ(r.preds[1].in_count, 2u);
    EXPECT_EQ(r.preds[1].in_values[0], hash64("it's", 4));
    // The predicate points into the list that the result itself owns, so the result must outlive
    // any use of its predicates.
    EXPECT_EQ(r.preds[1].in_values, r.lists[1].data());
    EXPECT_EQ(r.preds[2].column, set.lanes[1].get());
    EXPECT_EQ(static_cast<std::int64_t>(r.preds[2].value), -3);
    EXPECT_EQ(r.preds[3].column, set.lanes[2].get());
    EXPECT_EQ(r.preds[3].value, 0x7ff8000000000000ULL);
    EXPECT_EQ(r.preds[4].op, PredOp::IsNull);
    EXPECT_EQ(r.preds[4].column, set.value.get());
    EXPECT_EQ(r.preds[5].op, PredOp::Ne);
    // There is one list for each predicate at the same index, left empty where the operator is not
    // "in".
    EXPECT_TRUE(r.lists[0].empty());

    // The 24-digit lane number does not fit in 64 bits and must still be reported as out of range,
    // not wrap to a valid lane. For 'x' the dictionary holds other text under the same hash, so
    // equal hashes would not mean equal strings. Messages about the set start with the caller's
    // name, while those about constants do not.
    const std::pair<const char*, const char*> errors[] = {
        {"i7 = 1", "fn: WHERE program: 'i7' but the set has 2 BIGINT predicate column(s)"},
        {"f1 = 1", "fn: WHERE program: 'f1' but the set has 1 DOUBLE predicate column(s)"},
        {"s99999999999999999999999 = 'a'", "fn: WHERE program: 's99999999999999999999999' but the set has 1 VARCHAR predicate column(s)"},
        {"x = 1", "fn: WHERE program: unknown column 'x'"},
        {"i = 1", "fn: WHERE program: unknown column 'i'"},
        {"i1a = 1", "fn: WHERE program: unknown column 'i1a'"},
        {"kv = 1", "fn: WHERE program: unknown column 'kv'"},
        {"s0 < 'a'", "fn: WHERE program: only =, !=, in and is [not] null apply to a string column (s0 ... 'a')"},
        {"s0 = abc", "fn: WHERE program: 'abc' must be a quoted string (s0 ... abc)"},
        {"s0 in ('a', b)", "fn: WHERE program: 'b' must be a quoted string (s0)"},
        {"s0 = 'x'", "fn: WHERE literal collides with a resident string (64-bit hash) \u2014 run this statement natively"},
        {"i0 in (1 2)", "WHERE program: '1 2' is not a BIGINT constant (i0)"},
        {"f0 = 1e999", "WHERE program: '1e999' is not a DOUBLE constant (f0 ... 1e999)"},
        {"i0 = '5'", "WHERE program: ''5'' is not a BIGINT constant (i0 ... '5')"},
    };
    for (const auto& [text, message] : errors) EXPECT_EQ(error_of([&] { resolve(set, text); }), message) << text;
    // A literal no row holds simply matches nothing.
    EXPECT_EQ(resolve(set, "k = 'nope'").preds[0].value, hash64("4:nope", 6));
}

TEST(FilterSpec, ParsesAndReports) {
    struct Case {
        const char* text;
        const char* message;
        std::uint8_t op;
        std::uint64_t topk;
        std::uint8_t desc;
        int agg;
        std::uint64_t payload;
        std::int64_t threshold;
    };
    // The comparison numbers seen here are 1 for >, 2 for >= and 3 for <, with 0 for no
    // comparison. A topk leaves op at 0, and a having leaves topk at 0.
    const Case cases[] = {
        {"", "", 0, 0, 1, 0, 0, 0},
        {"   ", "", 0, 0, 1, 0, 0, 0},
        {"topk 0 sum 5 desc", "", 0, 5, 1, 0, 0, 0},
        {"TOPK 0 SUM 5 DESC", "", 0, 5, 1, 0, 0, 0},
        {"topk 1 count_star 2 asc", "", 0, 2, 0, 2, 1, 0},
        {"having 0 max >= -3", "", 2, 0, 1, 4, 0, -3},
        {"having 1  min   <  7", "", 3, 0, 1, 3, 1, 7},
        {"having 0 max => 3", "filter comparison must be one of > >= < <=", 0, 0, 1, 4, 0, 0},
        {"topk 0 sum 0 asc", "k must be >= 1", 0, 0, 1, 0, 0, 0},
        {"topk 0 sum 5", "filter must be '', 'having <p> <agg> <cmp> <threshold>' or 'topk <p> <agg> <k> <asc|desc>'", 0, 0, 1, 0, 0, 0},
        {"where 0 sum > 5", "filter must be '', 'having <p> <agg> <cmp> <threshold>' or 'topk <p> <agg> <k> <asc|desc>'", 0, 0, 1, 0, 0, 0},
        {"having 2 sum > 1", "filter payload index out of range", 0, 0, 1, 0, 0, 0},
        {"having -1 sum > 1", "filter payload index out of range", 0, 0, 1, 0, 0, 0},
        {"having 0 avg > 1", "filter aggregate must be one of sum, count, count_star, min, max", 0, 0, 1, 0, 0, 0},
        {"having 0 sum > 1.5", "filter threshold must be a BIGINT", 1, 0, 1, 0, 0, 0},
        {"topk 0 sum 3 up", "order must be asc or desc", 0, 3, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        tavix::GroupByFilter f;
        // Set beforehand so that the expected 1 in the other cases shows desc left alone; only asc
        // turns it to 0.
        f.desc = 1;
        // 99 is not a valid index, so a payload that the parser forgot to write would show, even
        // for an empty spec.
        std::uint64_t payload = 99;
        // With two payloads the valid indexes are 0 and 1, so both 2 and -1 are out of range.
        EXPECT_EQ(parse_filter_spec(c.text, 2, f, payload), c.message) << c.text;
        // After an error the fields are not compared, so callers should not read the filter unless
        // the message is empty.
        if (std::string(c.message).empty()) {
            EXPECT_EQ(f.op, c.op) << c.text;
            EXPECT_EQ(f.topk, c.topk) << c.text;
            EXPECT_EQ(f.desc, c.desc) << c.text;
            EXPECT_EQ(static_cast<int>(f.agg), c.agg) << c.text;
            EXPECT_EQ(payload, c.payload) << c.text;
            EXPECT_EQ(f.threshold_i64, c.threshold) << c.text;
            EXPECT_EQ(f.output_mask, 63u);
        }
    }
    tavix::GroupByFilter::Agg agg;
    // The upper-case specs above pass because parse_filter_spec lowers the text before it gets
    // here.
    EXPECT_FALSE(gx_parse_agg("SUM", agg)); // callers lower-case first
}

TEST(ExactLayout, SegmentsHoldWholeRows) {
    UploadBuf buf;
    buf.exact_lanes = 3;
    // 400,000 rows of three lanes are enough to outgrow one segment, so a row boundary meets a
    // segment's end.
    for (int i = 0; i < 400'000; ++i) buf.reserve_lanes(3);
    ASSERT_GE(buf.segments.size(), 2u);
    // Each sealed segment holds whole rows and was left only when the next row no longer fit.
    for (const SegView& v : buf.segments) {
        EXPECT_EQ(v.lanes % 3, 0u);
        // At most two lanes may be left unused, since three free ones would have held another row.
        EXPECT_LT(v.segment->capacity - v.lanes, 3u);
    }
    // The total is exactly 400,000 x 3: lanes left unused at a segment's end are not counted.
    EXPECT_EQ(buf.lane_count(), 1'200'000u);
}

} // namespace
} // namespace tavix_ext

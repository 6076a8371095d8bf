#pragma once
// The two small text languages of the exact group-by functions: the WHERE
// program ("k >= 10; i0 in (1, 2); s0 = 'abc'; f1 is not null"), parsed at
// bind and resolved against a resident set at init, and the filter
// text ("having <p> <agg> <cmp> <threshold>" / "topk <p> <agg> <k>
// <asc|desc>").

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "ext/store/resident_set.hpp"

namespace tavix_ext {

struct WhereTerm {
    std::string column;              // lane name, lower-cased
    tavix::PredOp op = tavix::PredOp::Eq;
    std::string literal;             // as written, quotes included; empty for is [not] null and in
    std::vector<std::string> values; // elements of an in list, as written
};

// Predicates resolved against one set; each `in` predicate points into its own list.
struct ResolvedWhere {
    std::vector<tavix::Predicate> preds;
    std::vector<std::vector<std::uint64_t>> lists;
};

std::string trim_copy(const std::string& text);
std::string lower_copy(const std::string& text);

// Empty on success, else the message. No terms: no row is filtered.
std::string parse_where_program(const std::string& text, std::vector<WhereTerm>& terms);
// Throws with `fn` as the prefix of its messages.
ResolvedWhere resolve_where(const ResidentSet& set, const std::vector<WhereTerm>& terms, const std::string& fn);

std::int64_t parse_i64_literal(const std::string& text, const WhereTerm& term);
std::uint64_t parse_f64_literal_bits(const std::string& text, const WhereTerm& term);
std::string term_text(const WhereTerm& term);

bool gx_parse_agg(const std::string& text, tavix::GroupByFilter::Agg& agg);
// Empty on success, else the message; no tokens means no filter.
std::string parse_filter_spec(const std::string& text, std::uint64_t payload_count, tavix::GroupByFilter& filter,
                              std::uint64_t& payload_index);

} // namespace tavix_ext

// The text parsers see user input: random texts built from the characters
// that matter to them must give an answer or a message, never a crash (the
// sanitizer build runs these too).

#include <gtest/gtest.h>

#include <random>

#include "backends/cpu/cpu_resident_column.hpp"
#include "ext/store/identity_tag.hpp"
#include "ext/store/resident_set.hpp"
#include "ext/sql/where_program.hpp"

namespace tavix_ext {
namespace {

std::string random_text(std::mt19937_64& rng, const std::string& alphabet, size_t max_len) {
    // Lengths run from 0 to max_len inclusive, so empty text is among the inputs. The alphabet
    // must not be empty, because its size is the divisor below.
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

TEST(TextRobustness, ParsersAnswerEveryInput) {
    // The seed is fixed, so a failing input turns up again when the same build is rerun.
    std::mt19937_64 rng(8);
    const std::string where_chars = "kvifs0123456789 ;=<>!(),'-.eEnNaAiItTuUlL\t";
    const std::string tag_chars = "tavix:v1:-,.0123456789 +abc";
    const std::string tuple_chars = "0123456789:Nab";
    const std::string filter_chars = "havingtopksumcountstarminax 0123456789<>=-";

    auto set = std::make_shared<ResidentSet>();
    // The columns have no rows and a null data pointer, so resolving a name must work without
    // reading values.
    auto col = [] { return std::make_shared<tavix::CpuResidentColumn>(nullptr, 0, tavix::Dtype::I64); };
    set->name = "s";
    set->key = col();
    set->value = col();
    set->lanes = {col(), col(), col()};
    // The three lane counts must add up to the three lanes above, and each string lane needs a
    // dictionary.
    set->n_i64_lanes = 1;
    set->n_f64_lanes = 1;
    set->n_str_lanes = 1;
    set->lane_dicts = {std::make_shared<StringDict>()};

    for (int i = 0; i < 20000; ++i) {
        std::vector<WhereTerm> terms;
        const std::string program = random_text(rng, where_chars, 40);
        // An empty message means success; only then are the terms complete enough to resolve.
        if (parse_where_program(program, terms).empty()) {
            try {
                // A runtime_error is a valid answer, for instance for an unknown column. Another
                // kind of exception would escape and fail the test.
                resolve_where(*set, terms, "fn");
            } catch (const std::runtime_error&) {
            }
        }
        TagFields fields;
        (void)parse_tag("tavix:" + random_text(rng, tag_chars, 40), fields);
        std::vector<std::pair<bool, std::string>> parts;
        // The expected part count of 0 to 9 is drawn independently of the text, so the two mostly
        // disagree.
        split_tuple(random_text(rng, tuple_chars, 30), static_cast<std::int64_t>(rng() % 10), parts);
        tavix::GroupByFilter filter;
        std::uint64_t payload = 0;
        (void)parse_filter_spec(random_text(rng, filter_chars, 30), rng() % 4, filter, payload);
        try {
            join_lane_of(*set, random_text(rng, "kvifs0123456789", 8), "fn");
        } catch (const std::runtime_error&) {
        }
    }
    // Reaching this point is the whole result; the answers themselves are not checked.
    SUCCEED();
}

} // namespace
} // namespace tavix_ext

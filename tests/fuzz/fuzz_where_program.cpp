// WHERE programs from arbitrary text: parsed as the group-by functions parse
// them at bind, then resolved against two sets that hold every kind of lane,
// as they are at init. The whole input is the program.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ext/sql/where_program.hpp"
#include "ext/store/identity_tag.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tavix_ext;
using tavix::PredOp;
using tavix_fuzz::starts_with;

// The six characters std::isspace accepts in the C locale, spelled out so that bytes from 0x80 up,
// negative where char is signed, simply are not spaces; passing those to std::isspace would be
// undefined.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One line per term for a failure message. The brackets make empty text and stray blanks visible,
// and the operator is printed as a number so that a value outside the enum can still be shown.
std::string describe(const std::vector<WhereTerm>& terms) {
    std::string out;
    for (const WhereTerm& t : terms) {
        out += "[" + t.column + "] op=" + std::to_string(static_cast<int>(t.op)) + " literal=[" + t.literal + "]";
        for (const std::string& v : t.values) out += " {" + v + "}";
        out += "\n";
    }
    return out;
}

// Order counts and text is compared byte for byte, so literals 1 and 01 differ although they are
// equal as numbers.
bool same(const std::vector<WhereTerm>& a, const std::vector<WhereTerm>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].column != b[i].column || a[i].op != b[i].op || a[i].literal != b[i].literal ||
            a[i].values != b[i].values)
            return false;
    return true;
}

// The terms written back one per piece, in the plainest spelling.
std::string written(const std::vector<WhereTerm>& terms) {
    // Indexed by the numeric value of PredOp: the six comparisons must hold the values 0 to 5 in
    // this order. Were two of them swapped in the enum, the wrong operator would be written and
    // the read-back would differ.
    static const char* const ops[] = {"=", "!=", "<", "<=", ">", ">="};
    std::string out;
    for (const WhereTerm& t : terms) {
        // The separator goes before every term but the first: a = 1 and b is null become "a = 1; b
        // is null". An empty list gives empty text, which must then parse to no terms.
        if (!out.empty()) out += "; ";
        out += t.column;
        switch (t.op) {
        case PredOp::IsNull: out += " is null"; break;
        case PredOp::IsNotNull: out += " is not null"; break;
        case PredOp::In:
            out += " in (";
            // Values, like literals, go out exactly as the parser stored them. No quotes are added
            // here, so the stored text must itself carry any quoting it needs to be read again.
            for (std::size_t i = 0; i < t.values.size(); ++i) out += (i ? ", " : "") + t.values[i];
            out += ")";
            break;
        default: out += std::string(" ") + ops[static_cast<int>(t.op)] + " " + t.literal; break;
        }
    }
    return out;
}

void check_terms(const std::vector<WhereTerm>& terms) {
    for (const WhereTerm& t : terms) {
        FUZZ_EXPECT(!t.column.empty() && t.column == lower_copy(t.column), describe(terms));
        // Any of these characters inside a name would make the written program ambiguous, since
        // written() puts the name bare in front of a blank and an operator.
        for (char c : t.column)
            FUZZ_EXPECT(!is_space(c) && c != ';' && c != '!' && c != '<' && c != '=' && c != '>', describe(terms));
        // Bounds the value before written() uses it as an array index, which is why check_terms
        // must run first.
        const int op = static_cast<int>(t.op);
        FUZZ_EXPECT(op >= 0 && op <= 8, describe(terms));
        // Each kind of operator fills its own fields: IN only the values, the null tests neither,
        // a comparison only the literal.
        if (t.op == PredOp::In) {
            FUZZ_EXPECT(t.literal.empty() && !t.values.empty(), describe(terms));
        } else if (t.op == PredOp::IsNull || t.op == PredOp::IsNotNull) {
            FUZZ_EXPECT(t.literal.empty() && t.values.empty(), describe(terms));
        } else {
            FUZZ_EXPECT(!t.literal.empty() && t.values.empty(), describe(terms));
        }
        // A semicolon ends a term, so one kept inside a value or literal would split the term when
        // it is written back.
        for (const std::string& v : t.values) FUZZ_EXPECT(!v.empty() && v.find(';') == std::string::npos, describe(terms));
        FUZZ_EXPECT(t.literal.find(';') == std::string::npos, describe(terms));
        FUZZ_EXPECT(!term_text(t).empty(), describe(terms));
    }
}

// Set A: an integer key, VARCHAR lanes without dictionaries (BIGINT terms).
// Set B: a VARCHAR key and VARCHAR lanes with dictionaries (string terms),
// one of which holds a planted hash collision for the literal 'abc'.
std::shared_ptr<ResidentSet> make_set(bool strings) {
    auto s = std::make_shared<ResidentSet>();
    // Every call makes a new object, so no two lanes share an address.
    auto col = [] { return std::make_shared<tavix_fuzz::AddressOnlyColumn>(); };
    s->name = strings ? "B" : "A";
    s->key = col();
    s->value = col();
    // The three counts add up to the six lanes pushed below; change them together.
    s->n_i64_lanes = 2;
    s->n_f64_lanes = 2;
    s->n_str_lanes = 2;
    for (int i = 0; i < 6; ++i) s->lanes.push_back(col());
    if (strings) {
        auto key_dict = std::make_shared<StringDict>();
        // The key dictionary is hashed over the encoded component, while the lane dictionary below
        // is hashed over the bare bytes of the string.
        const std::string north = tuple_component("north", 5);
        (*key_dict)[hash64(north.data(), north.size())] = north;
        // The hash of 'abc' leads to a different string, as if two strings shared one hash, so a
        // lookup that trusts the hash alone would match the wrong text.
        auto collide = std::make_shared<StringDict>();
        (*collide)[hash64("abc", 3)] = "not abc";
        s->string_key = true;
        s->key_dict = key_dict;
        // One dictionary for each of the two VARCHAR lanes; the first is empty, so no literal is
        // found in it.
        s->lane_dicts = {std::make_shared<StringDict>(), collide};
    }
    return s;
}

// A program may resolve or be refused with a std::runtime_error. Any other exception leaves this
// function and ends the run, and a failed expectation aborts rather than throws, so the catch
// cannot hide it.
void check_resolution(const ResidentSet& set, const std::vector<WhereTerm>& terms) {
    try {
        const ResolvedWhere r = resolve_where(set, terms, "fn");
        FUZZ_EXPECT(r.preds.size() == terms.size() && r.lists.size() == terms.size(), describe(terms));
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const tavix::Predicate& p = r.preds[t];
            FUZZ_EXPECT(p.column != nullptr && p.op == terms[t].op && p.index == nullptr, describe(terms));
            if (terms[t].op == PredOp::In) {
                // The predicate borrows the list's storage instead of owning it, so the
                // ResolvedWhere must outlive any use of its predicates.
                FUZZ_EXPECT(p.in_count == terms[t].values.size() && p.in_values == r.lists[t].data(), describe(terms));
            } else {
                FUZZ_EXPECT(p.in_count == 0 && r.lists[t].empty(), describe(terms));
            }
        }
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        FUZZ_EXPECT(starts_with(message, "fn: WHERE ") || starts_with(message, "WHERE program: '"),
                    message + "\n" + describe(terms));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and shared by all inputs, so resolving must not leave anything behind in the
    // sets.
    static const auto set_a = make_set(false);
    static const auto set_b = make_set(true);
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<WhereTerm> terms;
    const std::string error = parse_where_program(text, terms);
    if (!error.empty()) {
        FUZZ_EXPECT(starts_with(error, "WHERE program: ") && error.back() == '\'', error);
        return 0;
    }
    check_terms(terms);

    // The rewrite writes programs term by term and relies on reading them back.
    const std::string again_text = written(terms);
    // A fresh vector, so the comparison cannot be satisfied by terms left from the first parse.
    std::vector<WhereTerm> again;
    const std::string again_error = parse_where_program(again_text, again);
    FUZZ_EXPECT(again_error.empty() && same(terms, again),
                "written as: " + again_text + "\n" + again_error + "\n" + describe(terms) + "read back:\n" +
                    describe(again));

    // The same terms meet both sets; one may refuse what the other accepts, and either outcome
    // passes if its form is right.
    check_resolution(*set_a, terms);
    check_resolution(*set_b, terms);
    return 0;
}

/*
 * Reads kernel declarations out of Metal source by tokens alone, without expanding macros or
 * checking types. The text becomes tokens that remember their line, each `kernel void name(` has
 * its parameter list cut at the outermost commas, and each piece becomes a ParameterBinding. The
 * bindings keep declaration order, because invoke pairs them with the C++ arguments by position.
 * What lies outside the parameter lists is then searched for threadgroup variables, and a refused
 * construct throws instead of giving a partial result.
 */
#include "backends/metal/emulated/kernel_signature.hpp"

#include <cctype>
#include <stdexcept>
#include <utility>

namespace tavix::mtl::emu {

namespace {

struct Token {
    std::string text;
    unsigned line;
};

// Identifiers, numbers and single punctuation characters; comments, string
// literals and preprocessor lines carry no declarations.
std::vector<Token> tokenize(const std::string& s) {
    std::vector<Token> tokens;
    unsigned line = 1;
    bool line_start = true;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '\n') {
            ++line;
            line_start = true;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            // line_start stays as it was, so a # after indentation still opens a preprocessor
            // line.
            ++i;
        } else if (c == '#' && line_start) {
            while (i < s.size() && s[i] != '\n') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            end = end == std::string::npos ? s.size() : end + 2;
            // Newlines inside the comment are counted here, or errors after it would name too
            // early a line.
            for (size_t j = i; j < end; ++j) line += s[j] == '\n';
            i = end;
        } else if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
            i = j + 1;
            line_start = false;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
            tokens.push_back({s.substr(i, j - i), line});
            i = j;
            line_start = false;
        } else {
            // Pairs are split: `[[` gives two `[` tokens and `>>` two `>` tokens. The attribute
            // search in bind_parameter and the depth count in parse_kernel_declarations both
            // depend on this.
            tokens.push_back({std::string(1, c), line});
            ++i;
            line_start = false;
        }
    }
    return tokens;
}

[[noreturn]] void fail(unsigned line, const std::string& what) {
    throw std::runtime_error("program_source:" + std::to_string(line) + ": error: " + what);
}

// A new built-in needs an entry here and a case in builtin_components, and one in scalar_only as
// well if it is a single number. The spelling must match the attribute exactly.
const std::pair<const char*, Builtin> kBuiltins[] = {
    {"thread_position_in_grid", Builtin::thread_position_in_grid},
    {"threadgroup_position_in_grid", Builtin::threadgroup_position_in_grid},
    {"thread_position_in_threadgroup", Builtin::thread_position_in_threadgroup},
    {"threads_per_threadgroup", Builtin::threads_per_threadgroup},
    {"threadgroups_per_grid", Builtin::threadgroups_per_grid},
    {"threads_per_grid", Builtin::threads_per_grid},
    {"thread_index_in_threadgroup", Builtin::thread_index_in_threadgroup},
    {"simdgroup_index_in_threadgroup", Builtin::simdgroup_index_in_threadgroup},
    {"thread_index_in_simdgroup", Builtin::thread_index_in_simdgroup},
    {"threads_per_simdgroup", Builtin::threads_per_simdgroup},
    {"simdgroups_per_threadgroup", Builtin::simdgroups_per_threadgroup},
};

// One parameter's tokens: its address space first, its attribute in [[ ]].
ParameterBinding bind_parameter(const std::vector<Token>& p, const std::string& kernel, size_t position) {
    unsigned line = p.empty() ? 0 : p.front().line;
    std::string where = "parameter " + std::to_string(position + 1) + " of kernel '" + kernel + "'";
    // For `device float* a [[buffer(0)]]` the search stops at open = 4, so the attribute is token
    // 6, its parenthesis 7 and the index 8. Without a `[[` it runs to the last token, and the
    // check below then fails for want of two more.
    size_t open = 0;
    while (open + 1 < p.size() && !(p[open].text == "[" && p[open + 1].text == "[")) ++open;
    if (open + 2 >= p.size()) fail(line, where + " has no [[buffer(n)]], [[threadgroup(n)]] or built-in attribute");
    const std::string& attribute = p[open + 2].text;
    std::string space = p.front().text;

    ParameterBinding binding;
    if (attribute == "buffer" || attribute == "threadgroup") {
        if (open + 6 >= p.size() || p[open + 3].text != "(" || p[open + 5].text != ")" ||
            !std::isdigit(static_cast<unsigned char>(p[open + 4].text[0])))
            fail(line, where + ": [[" + attribute + "(n)]] needs an index");
        binding.index = static_cast<uint32_t>(std::stoul(p[open + 4].text));
        // Indices 0 to 30 fit the kMaxBindings = 31 slots of KernelArguments, which bind indexes
        // without a check of its own.
        if (binding.index > 30) fail(line, where + ": index " + p[open + 4].text + " is above 30");
        if (attribute == "buffer") {
            binding.kind = ParameterBinding::Kind::Buffer;
            if (space != "device" && space != "constant")
                fail(line, where + ": a [[buffer(n)]] parameter lives in device or constant memory");
        } else {
            binding.kind = ParameterBinding::Kind::Threadgroup;
            if (space != "threadgroup")
                fail(line, where + ": a [[threadgroup(n)]] parameter lives in threadgroup memory");
        }
        return binding;
    }
    for (const auto& [name, builtin] : kBuiltins) {
        if (attribute == name) {
            binding.kind = ParameterBinding::Kind::BuiltinValue;
            binding.builtin = builtin;
            return binding;
        }
    }
    fail(line, where + ": unknown attribute '" + attribute + "'");
}

// `threadgroup T name[...]`, `threadgroup T name;` declare a variable, where
// `threadgroup T* name` only points into threadgroup memory.
void refuse_threadgroup_variables(const std::vector<Token>& tokens) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].text != "threadgroup") continue;
        if (i + 1 < tokens.size() && tokens[i + 1].text == "(") continue; // the attribute
        // The first deciding token settles it: `threadgroup float x[4];` meets `[` and is refused,
        // while `threadgroup float* p = q;` meets `*` before the `=` and passes. Parentheses end
        // the scan too, which lets casts and unnamed parameters through.
        for (size_t j = i + 1; j < tokens.size(); ++j) {
            const std::string& t = tokens[j].text;
            if (t == "*" || t == "&" || t == ")" || t == "(") break;
            if (t == "[" || t == ";" || t == "=" || t == "{") {
                fail(tokens[i].line, "threadgroup variables declared in a function are not supported by the "
                                     "emulated device; pass threadgroup memory as a [[threadgroup(n)]] parameter");
            }
        }
    }
}

} // namespace

// For these five, builtin_components points at a single uint32_t of ThreadPlace, so a vector
// parameter would make bind read v[1] beyond it. The others have three components, and a scalar
// parameter takes the first. `kind` is not looked at, so the answer matters just for built-in
// bindings.
bool ParameterBinding::scalar_only() const {
    switch (builtin) {
    case Builtin::thread_index_in_threadgroup:
    case Builtin::simdgroup_index_in_threadgroup:
    case Builtin::thread_index_in_simdgroup:
    case Builtin::threads_per_simdgroup:
    case Builtin::simdgroups_per_threadgroup:
        return true;
    default:
        return false;
    }
}

std::vector<KernelDeclaration> parse_kernel_declarations(const std::string& source) {
    std::vector<Token> tokens = tokenize(source);
    std::vector<KernelDeclaration> kernels;
    std::vector<std::pair<size_t, size_t>> parameter_lists;
    // Stopping three short of the end keeps the look-ahead to tokens[i + 3] in range.
    for (size_t i = 0; i + 3 < tokens.size(); ++i) {
        if (tokens[i].text != "kernel" || tokens[i + 1].text != "void" || tokens[i + 3].text != "(") continue;
        KernelDeclaration kernel{tokens[i + 2].text, {}};
        std::vector<Token> parameter;
        int depth = 0;
        size_t j = i + 4;
        for (; j < tokens.size(); ++j) {
            const std::string& t = tokens[j].text;
            // Tested before depth changes, so the parenthesis that closes the list is seen at
            // depth 0. The one in `[[buffer(0)]]` comes at depth 3 and stays in the parameter, as
            // does the comma in `array<int, 4>` at depth 1.
            if (depth == 0 && (t == "," || t == ")")) {
                // An empty piece is dropped, so `kernel void f()` yields a kernel without
                // parameters.
                if (!parameter.empty())
                    kernel.parameters.push_back(bind_parameter(parameter, kernel.name, kernel.parameters.size()));
                parameter.clear();
                if (t == ")") break;
                continue;
            }
            if (t == "(" || t == "[" || t == "<") ++depth;
            if (t == ")" || t == "]" || t == ">") --depth;
            parameter.push_back(tokens[j]);
        }
        if (j == tokens.size()) fail(tokens[i].line, "kernel '" + kernel.name + "' has no closing parenthesis");
        for (const KernelDeclaration& seen : kernels)
            if (seen.name == kernel.name) fail(tokens[i].line, "redefinition of kernel '" + kernel.name + "'");
        kernels.push_back(std::move(kernel));
        // Both ends are included: i is the `kernel` token and j the closing parenthesis.
        parameter_lists.emplace_back(i, j);
    }
    // Threadgroup pointers in parameter lists are fine; look everywhere else.
    std::vector<Token> rest;
    size_t next = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (next < parameter_lists.size() && i == parameter_lists[next].first) {
            // Moves to the closing parenthesis, and the loop's own ++i steps past it, so the next
            // token copied is the one after the list. The lists were recorded in source order,
            // which is why one cursor is enough.
            i = parameter_lists[next++].second;
            continue;
        }
        rest.push_back(tokens[i]);
    }
    refuse_threadgroup_variables(rest);
    return kernels;
}

} // namespace tavix::mtl::emu

// tavix-shell: a small DuckDB host for trying the extension where no DuckDB
// CLI is installed. Opens a database, loads tavix.duckdb_extension and runs
// SQL from -c, from a file or from standard input, printing each result as an
// aligned table.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "duckdb_session.hpp"

namespace {

void usage(std::ostream& out) {
    out << "usage: tavix-shell [-d DATABASE] [--extension FILE] [--no-extension] [-c SQL | FILE]\n"
           "  -d DATABASE      open this database file (default: in-memory)\n"
           "  --extension FILE load this extension (default: the one built with the shell)\n"
           "  --no-extension   do not load any extension\n"
           "  -c SQL           run SQL; otherwise run FILE, or standard input\n";
}

// UTF-8 aware display width, so em dashes and the like keep columns aligned.
size_t display_width(const std::string& s) {
    size_t w = 0;
    for (unsigned char c : s) w += (c & 0xC0) != 0x80;
    return w;
}

std::string pad(const std::string& s, size_t width) {
    return s + std::string(width - std::min(width, display_width(s)), ' ');
}

void print_table(const tavix_host::Table& t) {
    if (t.names.empty()) return;
    const size_t n = t.names.size();
    std::vector<size_t> width(n, 0);
    auto cell = [](const std::optional<std::string>& v) { return v ? *v : std::string("NULL"); };
    for (size_t c = 0; c < n; ++c) {
        width[c] = std::max(display_width(t.names[c]), display_width(t.types[c]));
        for (const auto& row : t.rows) width[c] = std::max(width[c], display_width(cell(row[c])));
    }
    auto line = [&](auto&& text_of) {
        for (size_t c = 0; c < n; ++c) std::cout << (c ? " | " : "") << pad(text_of(c), width[c]);
        std::cout << "\n";
    };
    line([&](size_t c) { return t.names[c]; });
    line([&](size_t c) { return t.types[c]; });
    for (size_t c = 0; c < n; ++c) std::cout << (c ? "-+-" : "") << std::string(width[c], '-');
    std::cout << "\n";
    for (const auto& row : t.rows) line([&](size_t c) { return cell(row[c]); });
    std::cout << "(" << t.rows.size() << (t.rows.size() == 1 ? " row" : " rows") << ")\n\n";
}

} // namespace

int main(int argc, char** argv) {
    std::string database, sql, file, extension = TAVIX_DEFAULT_EXTENSION;
    bool have_sql = false, load = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "tavix-shell: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            usage(std::cout);
            return 0;
        } else if (arg == "-d") {
            database = value();
        } else if (arg == "--extension") {
            extension = value();
        } else if (arg == "--no-extension") {
            load = false;
        } else if (arg == "-c") {
            sql = value();
            have_sql = true;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            std::cerr << "tavix-shell: unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        } else {
            file = arg;
        }
    }
    if (!have_sql) {
        std::stringstream buffer;
        if (!file.empty() && file != "-") {
            std::ifstream in(file);
            if (!in) {
                std::cerr << "tavix-shell: cannot read " << file << "\n";
                return 1;
            }
            buffer << in.rdbuf();
        } else {
            buffer << std::cin.rdbuf();
        }
        sql = buffer.str();
    }

    try {
        tavix_host::Session session(database);
        if (load) session.load_extension(extension);
        for (const std::string& statement : tavix_host::split_statements(sql)) {
            try {
                print_table(session.execute_prepared(statement));
            } catch (const std::exception& e) {
                std::cerr << "Error in statement:\n" << statement << "\n" << e.what() << "\n";
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "tavix-shell: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

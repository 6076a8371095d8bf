// tavix-shell: a small DuckDB host for trying the extension where no DuckDB
// CLI is installed. Opens a database, loads tavix.duckdb_extension and runs
// SQL from -c, from a file or from standard input, printing each result as an
// aligned table. Dot commands put tables under the client library, which
// answers ordinary statements from resident columns where it can.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "duckdb_session.hpp"

namespace {

// Shared by usage() and .help, so both show the same list.
const char* const kCommands =
    "  .accelerate TABLE  upload TABLE's columns; later statements over it are served from them\n"
    "                     where the rewrite can, and by DuckDB otherwise\n"
    "  .accelerate        list the accelerated tables\n"
    "  .explain on|off    after each statement, say how it ran and why (and the rewritten SQL)\n"
    "  .timer on|off      after each statement, print its time\n"
    "  .stats             statements so far: accelerated, native, and why\n"
    "  .help              this list\n";

void usage(std::ostream& out) {
    out << "usage: tavix-shell [-d DATABASE] [--extension FILE] [--no-extension] [--accelerate TABLE]... [-c SQL | FILE]\n"
           "  -d DATABASE        open this database file (default: in-memory)\n"
           "  --extension FILE   load this extension (default: the one built with the shell)\n"
           "  --no-extension     do not load any extension\n"
           "  --accelerate TABLE accelerate TABLE before running anything (repeatable)\n"
           "  -c SQL             run SQL; otherwise run FILE, or standard input\n"
           "Commands, each on a line of its own between statements:\n"
        << kCommands;
}

// UTF-8 aware display width, so em dashes and the like keep columns aligned.
size_t display_width(const std::string& s) {
    size_t w = 0;
    // Counts the bytes that do not have the form 10xxxxxx, which is one per code point: an em dash
    // is three bytes in UTF-8 and adds 1.
    for (unsigned char c : s) w += (c & 0xC0) != 0x80;
    return w;
}

std::string ms(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    // Text of white space alone returns here, so the find_last_not_of below is sure to find a
    // character.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string pad(const std::string& s, size_t width) {
    // The min keeps the unsigned subtraction from wrapping when the text is wider than the column;
    // such text gets no padding. With width 6, "abc" gets three spaces.
    return s + std::string(width - std::min(width, display_width(s)), ' ');
}

// Measures every cell first, then prints names, types, a rule and the rows. Types and each row
// must have at least as many entries as names, because all are indexed by the same column number.
void print_table(const tavix_host::Table& t) {
    // A table without columns, such as the one for a piece holding only comments, prints nothing,
    // not even a row count.
    if (t.names.empty()) return;
    const size_t n = t.names.size();
    std::vector<size_t> width(n, 0);
    // Used for both measuring and printing, so the width of a NULL cell matches the word shown for
    // it.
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
    // "-+-" is as wide as the " | " between cells, which keeps the rule in line with the columns.
    for (size_t c = 0; c < n; ++c) std::cout << (c ? "-+-" : "") << std::string(width[c], '-');
    std::cout << "\n";
    for (const auto& row : t.rows) line([&](size_t c) { return cell(row[c]); });
    std::cout << "(" << t.rows.size() << (t.rows.size() == 1 ? " row" : " rows") << ")\n\n";
}

// The statements of a session and its dot commands. Until a command asks for
// the client, statements run exactly as they always did.
class Shell {
public:
    // Only a reference is kept, so the session must outlive the shell. main declares the session
    // first, so the client built on its connection is destroyed before that connection closes.
    explicit Shell(tavix_host::Session& session) : session_(session) {}

    // A failed command prints why and returns false; the script goes on.
    bool command(const std::string& line) {
        // ".name rest": the rest up to the end of the line, a trailing ";" dropped.
        const std::string text = trim(line.substr(1));
        // With no blank in the text, gap is npos: the name is then the whole text and rest is
        // empty. ".accelerate t;" gives the name "accelerate" and the rest "t".
        const std::size_t gap = text.find_first_of(" \t");
        const std::string name = text.substr(0, gap);
        std::string rest = gap == std::string::npos ? "" : trim(text.substr(gap));
        while (!rest.empty() && rest.back() == ';') rest = trim(rest.substr(0, rest.size() - 1));
        try {
            if (name == "accelerate") {
                if (rest.empty())
                    list();
                else
                    accelerate(rest);
            } else if (name == "explain" || name == "timer") {
                // Checked before either flag is assigned, so a bad argument leaves both settings
                // as they were.
                if (rest != "on" && rest != "off") throw std::runtime_error("." + name + " takes on or off");
                (name == "explain" ? explain_ : timer_) = rest == "on";
                // The reasons shown by explain come from the client's report, so turning it on
                // creates the client. Turning it off clears the flag but keeps the client, and
                // statements go on running through it.
                if (name == "explain" && explain_) client();
            } else if ((name == "stats" || name == "help") && rest.empty()) {
                if (name == "stats")
                    stats();
                else
                    std::cout << kCommands << "\n";
            } else {
                // Also reached by .stats or .help with an argument, since both require an empty
                // rest. The throw lands in the catch below, like errors from the client.
                throw std::runtime_error("unknown command '" + trim(line) + "' (.help lists the commands)");
            }
            return true;
        } catch (const std::exception& e) {
            std::cerr << "tavix-shell: " << e.what() << "\n";
            return false;
        }
    }

    // Throws DuckDB's message when the statement fails.
    void statement(const std::string& sql) {
        const auto start = std::chrono::steady_clock::now();
        // Without a client the statement goes straight to the session. The time printed in this
        // branch is taken after print_table, so it covers printing as well as execution.
        if (!client_) {
            const tavix_host::Table t = session_.execute_prepared(sql);
            print_table(t);
            if (timer_)
                std::cout << "-- time: "
                          << ms(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count())
                          << " ms\n\n";
            return;
        }
        // From here on the times come from the client's report, not from `start`. The explanation
        // is printed before the table and the time after it.
        const tavix::client::Answer answer = client_->run(sql);
        const tavix::client::Report& r = answer.report;
        if (explain_) {
            if (r.path == tavix::client::Path::Accelerated) {
                std::cout << "-- accelerated: " << r.table << " (" << r.form;
                if (r.refreshed) std::cout << ", refreshed";
                for (const std::string& lane : r.uploaded_lanes) std::cout << ", uploaded " << lane;
                std::cout << ")\n-- rewritten: " << r.rewritten_sql << "\n";
            } else {
                std::cout << "-- native: " << r.reason;
                if (!r.detail.empty()) std::cout << " (" << r.detail << ")";
                std::cout << "\n";
            }
        }
        print_table(answer.table);
        if (timer_)
            std::cout << "-- time: " << ms(r.total_ms) << " ms (prepare " << ms(r.prepare_ms) << ", upload "
                      << ms(r.upload_ms) << ", execute " << ms(r.execute_ms) << ")\n\n";
    }

private:
    tavix::client::Client& client() {
        // Created on first use and never reset, so the first command that needs it moves all later
        // statements of this shell onto the client path.
        if (!client_) client_ = std::make_unique<tavix::client::Client>(session_.connection());
        return *client_;
    }

    void accelerate(const std::string& table) {
        // An exception from the client passes through to command(), which prints it and reports
        // failure.
        const tavix::client::AcceleratedTable t = client().accelerate(table);
        std::cout << "accelerated " << t.name << ": " << t.rows << (t.rows == 1 ? " row, " : " rows, ") << t.columns.size()
                  << (t.columns.size() == 1 ? " column" : " columns");
        for (const std::string& s : t.skipped) std::cout << "; skipped " << s;
        std::cout << "\n\n";
    }

    void list() {
        tavix_host::Table t;
        t.names = {"table", "rows", "columns", "key_lanes", "state"};
        t.types = {"VARCHAR", "BIGINT", "VARCHAR", "VARCHAR", "VARCHAR"};
        auto join = [](const std::vector<std::string>& items) {
            std::string out;
            for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
            return out;
        };
        // Tests the pointer instead of calling client(), because listing must not create a client
        // and so change how later statements run. Without one, the headings and "(0 rows)" are
        // printed.
        if (client_)
            for (const auto& a : client_->tables())
                t.rows.push_back({a.name, std::to_string(a.rows), join(a.columns), join(a.key_lanes), a.state});
        print_table(t);
    }

    void stats() {
        tavix_host::Table t;
        t.names = {"counter", "value"};
        t.types = {"VARCHAR", "BIGINT"};
        // As in list(), asking for the counters does not create a client; statements run before
        // there was one are not in them.
        if (client_) {
            const tavix::client::Counters& c = client_->counters();
            t.rows = {{"statements", std::to_string(c.statements)},
                      {"accelerated", std::to_string(c.accelerated)},
                      {"native", std::to_string(c.native)},
                      {"refreshes", std::to_string(c.refreshes)}};
            // One further row for each reason the client has counted.
            for (const auto& [reason, n] : c.native_by_reason) t.rows.push_back({"native: " + reason, std::to_string(n)});
        }
        print_table(t);
    }

    tavix_host::Session& session_;
    std::unique_ptr<tavix::client::Client> client_;
    bool explain_ = false, timer_ = false;
};

} // namespace

int main(int argc, char** argv) {
    std::string database, sql, file, extension = TAVIX_DEFAULT_EXTENSION;
    std::vector<std::string> accelerate;
    bool have_sql = false, load = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it: for "-d x.db" at
        // i = 1 it returns argv[2] and leaves i at 2, and the loop goes on at 3. A missing value
        // ends the program with status 2.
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
        } else if (arg == "--accelerate") {
            accelerate.push_back(value());
        } else if (arg == "-c") {
            sql = value();
            have_sql = true;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            // A lone "-" is not an option; it falls through to become the file name and later
            // selects standard input.
            std::cerr << "tavix-shell: unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        } else {
            // With several file names the last one wins.
            file = arg;
        }
    }
    // Tests the flag and not whether sql is empty, so -c "" runs nothing instead of waiting on
    // standard input. When -c is given, a FILE argument is not read.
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

    bool commands_failed = false;
    try {
        // The extension is loaded before the shell exists, so it is in place for the --accelerate
        // commands, and those run before the first statement of the script.
        tavix_host::Session session(database);
        if (load) session.load_extension(extension);
        Shell shell(session);
        // Goes through command(), so a table that cannot be accelerated is reported and remembered
        // for the exit status, and the script still runs.
        for (const std::string& table : accelerate) commands_failed |= !shell.command(".accelerate " + table);
        // The whole script is split before any of it runs.
        for (const tavix_host::ScriptItem& item : tavix_host::split_script(sql, true)) {
            if (item.command) {
                commands_failed |= !shell.command(item.text);
                continue;
            }
            // Unlike a failed command, a failed statement ends the run: later items may depend on
            // it. The inner catch is there to show the statement's text beside the message.
            try {
                shell.statement(item.text);
            } catch (const std::exception& e) {
                std::cerr << "Error in statement:\n" << item.text << "\n" << e.what() << "\n";
                return 1;
            }
        }
    } catch (const std::exception& e) {
        // Reached when the database cannot be opened or the extension cannot be loaded; nothing of
        // the script has run then.
        std::cerr << "tavix-shell: " << e.what() << "\n";
        return 1;
    }
    // A failed command did not stop the script, but the run did not go as written.
    return commands_failed ? 1 : 0;
}

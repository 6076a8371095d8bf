#include "client/client.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/catalog.hpp"
#include "client/rewrite_cache.hpp"
#include "client/sql_text.hpp"
#include "client/statement_shape.hpp"
#include "client/table_columns.hpp"

namespace tavix::client {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Fresh: the store holds the table as it is. Stale: the table changed; the
// next statement over it runs as written, and marks it RefreshDue: a table
// being written is not uploaded again after every write, only when it is
// read twice in a row. RefreshDue: uploaded again (whole, every column: a
// changed table may have changed anywhere) before its next statement.
// RefreshFailed: that upload failed; statements run as written until the
// table is accelerated again.
enum class Freshness { Fresh, Stale, RefreshDue, RefreshFailed };

const char* to_string(Freshness f) {
    switch (f) {
    case Freshness::Fresh: return "fresh";
    case Freshness::Stale: return "stale";
    case Freshness::RefreshDue: return "refresh due";
    case Freshness::RefreshFailed: return "refresh failed";
    }
    return "";
}

struct TableState {
    TablePlace place;
    std::vector<TableColumn> columns;
    std::uint64_t rows = 0;
    std::map<std::string, KeyLane> key_lanes;
    Freshness freshness = Freshness::Fresh;
    std::string failure;
    std::uint64_t upload = 0; // which upload the store holds, unique within a client

    const TableColumn* column(const std::string& name) const {
        for (const TableColumn& c : columns)
            if (same_name(c.name, name)) return &c;
        return nullptr;
    }
};

// The tag a statement's set goes by and the columns behind it.
struct Plan {
    std::string tag;
    std::vector<const TableColumn*> key;    // empty when the GROUP BY is not plain columns of the table
    std::vector<const TableColumn*> values; // payload, then predicate lanes
    std::string untaggable;                 // a column the statement reads that no tag can name
};

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The first `n` words of a statement, lower-cased, comments skipped.
std::vector<std::string> leading_words(const std::string& sql, std::size_t n) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < sql.size() && out.size() < n) {
        if (sql.compare(i, 2, "--") == 0) {
            i = sql.find('\n', i);
            if (i == std::string::npos) break;
        } else if (sql.compare(i, 2, "/*") == 0) {
            i = sql.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (word_char(sql[i])) {
            const std::size_t start = i;
            while (i < sql.size() && word_char(sql[i])) ++i;
            out.push_back(ascii_lower(sql.substr(start, i - start)));
        } else if (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' || sql[i] == '(') {
            ++i;
        } else {
            break;
        }
    }
    return out;
}

// Whether the text names the table anywhere, quoted or not, in any case; in
// strings and comments too, which errs on the side of uploading again.
bool mentions(const std::string& sql, const std::string& name) {
    const std::string text = ascii_lower(sql);
    std::vector<std::string> spellings{ascii_lower(name)};
    if (name.find('"') != std::string::npos) {
        std::string doubled;
        for (char c : spellings[0]) doubled += c == '"' ? std::string("\"\"") : std::string(1, c);
        spellings.push_back(doubled);
    }
    for (const std::string& s : spellings)
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
            const bool open = at == 0 || !word_char(text[at - 1]) || !word_char(s.front());
            const std::size_t end = at + s.size();
            const bool close = end >= text.size() || !word_char(text[end]) || !word_char(s.back());
            if (open && close) return true;
        }
    return false;
}

// Whether a name written with these parts can lead to the table.
bool could_name(const TableRef& ref, const TablePlace& place, const SessionDefaults& defaults) {
    const std::vector<std::string> parts = ref.parts();
    if (parts.size() == 3) return same_name(parts[0], place.catalog) && same_name(parts[1], place.schema);
    if (parts.size() == 2)
        return (same_name(parts[0], place.schema) && same_name(defaults.database, place.catalog)) ||
               (same_name(parts[0], place.catalog) && same_name(place.schema, "main"));
    return true;
}

// DESCRIBE, SHOW and SUMMARIZE parse as a SELECT from a SHOW_REF.
bool shows_catalog(const json& tree) {
    const json* node = &tree;
    for (const char* step : {"statements", "", "node", "from_table"}) {
        if (*step == 0) {
            if (!node->is_array() || node->empty()) return false;
            node = &(*node)[0];
        } else {
            if (!node->is_object() || !node->contains(step)) return false;
            node = &(*node)[step];
        }
    }
    return node->is_object() && node->value("type", "") == "SHOW_REF";
}

std::string skipped_text(const TableColumn& c) { return c.name + " " + c.type + " (" + c.not_stored + ")"; }

AcceleratedTable summary(const TableState& t) {
    AcceleratedTable a;
    a.name = t.place.qualified();
    a.rows = t.rows;
    for (const TableColumn& c : t.columns) {
        if (c.stored())
            a.columns.push_back(c.name);
        else
            a.skipped.push_back(skipped_text(c));
    }
    for (const auto& lane : t.key_lanes) a.key_lanes.push_back(lane.first);
    a.state = to_string(t.freshness);
    return a;
}

} // namespace

const char* to_string(Path path) { return path == Path::Accelerated ? "accelerated" : "native"; }

struct Client::State {
    duckdb_connection connection;
    Options options;
    std::string backend;
    std::list<TableState> tables; // stable addresses while a statement holds them
    Counters counters;
    Report last;
    std::uint64_t uploads = 0;
    RewriteCache cache;
    std::optional<Prepared> txid_query; // prepared once: it runs before every accelerated statement

    std::string one_value(const std::string& sql) {
        const Table t = query(connection, sql);
        if (t.rows.empty() || t.rows[0].empty() || !t.rows[0][0]) throw Error("no value from: " + sql);
        return *t.rows[0][0];
    }

    // Inside an explicit transaction any failing statement aborts it: a
    // rewritten statement whose guard or tie check fires would take the
    // user's transaction with it, and an upload would hold writes that may
    // yet be rolled back. Autocommit gives each statement its own
    // transaction id; an open transaction keeps one (an aborted one refuses
    // the question).
    bool in_transaction() {
        try {
            return one_value("SELECT txid_current()") == one_value("SELECT txid_current()");
        } catch (const Error&) {
            return true;
        }
    }

    // The same question for a statement whose snapshot gave `txid`.
    bool in_transaction_since(const std::string& txid) {
        try {
            if (!txid_query) txid_query = Prepared::text(connection, "SELECT txid_current()::VARCHAR");
            const Table t = txid_query->execute();
            return t.rows.empty() || t.rows[0].empty() || !t.rows[0][0] || *t.rows[0][0] == txid;
        } catch (const Error&) {
            return true;
        }
    }

    // Drops whatever the store holds of the table; the store may already be gone.
    void invalidate(const TableState& t) {
        try {
            query(connection, "SELECT gpu_invalidate(" + sql_literal(table_identity(t.place)) + ")");
        } catch (const Error&) {
            // An aborted transaction refuses every statement; the next upload invalidates again.
        }
    }

    TableState load(const TablePlace& place) {
        const std::string name = place.qualified();
        for (const std::string* part : {&place.catalog, &place.schema, &place.name})
            if (part->find(':') != std::string::npos)
                throw Error("accelerate: " + name + " cannot be named in an identity tag (':' in its name)");
        TableState t;
        t.place = place;
        const auto collations = collations_in_create(create_statement(connection, place));
        for (const CatalogColumn& c : table_columns(connection, place)) {
            if (same_name(c.name, "rowid"))
                throw Error("accelerate: " + name + " has a column named rowid, which hides the row id the store aligns "
                            "its columns by");
            t.columns.push_back(describe_column(c, collations));
        }
        if (std::none_of(t.columns.begin(), t.columns.end(), [](const TableColumn& c) { return c.stored(); })) {
            std::string list;
            for (const TableColumn& c : t.columns) list += (list.empty() ? "" : ", ") + skipped_text(c);
            throw Error("accelerate: " + name + " has no column the store can hold: " + list);
        }
        return t;
    }

    // Uploads every stored column and takes the statistics of the same pass.
    void upload(TableState& t) {
        invalidate(t);
        Table result;
        try {
            result = query(connection, upload_columns_sql(t.place, t.columns));
        } catch (const Error& e) {
            invalidate(t); // nothing half-uploaded stays behind
            throw Error("accelerate: uploading " + t.place.qualified() + " failed: " + e.what());
        }
        const auto& row = result.rows.at(0);
        t.rows = std::stoull(row.at(1).value_or("0"));
        std::size_t at = 2;
        for (TableColumn& c : t.columns) {
            if (!c.stored()) continue;
            c.has_null = std::stoull(row.at(at).value_or("0")) < t.rows;
            c.min = row.at(at + 1) ? std::optional<std::int64_t>(std::stoll(*row.at(at + 1))) : std::nullopt;
            c.max = row.at(at + 2) ? std::optional<std::int64_t>(std::stoll(*row.at(at + 2))) : std::nullopt;
            at += 3;
        }
        t.key_lanes.clear();
        t.freshness = Freshness::Fresh;
        t.failure.clear();
        t.upload = ++uploads;
    }

    // Reads the table's columns again (it may have been altered or replaced)
    // and uploads it whole.
    void refresh(TableState& t) {
        invalidate(t);
        const auto place = find_table(connection, {t.place.catalog, t.place.schema, t.place.name});
        if (!place) throw Error(t.place.qualified() + " no longer exists");
        TableState fresh = load(*place);
        upload(fresh);
        t = std::move(fresh);
    }

    void mark_changed(TableState& t) {
        invalidate(t);
        t.key_lanes.clear();
        if (t.freshness == Freshness::Fresh) t.freshness = Freshness::Stale;
    }

    // After a statement that may have changed tables: those it names, or all
    // where it cannot tell.
    void note_changes(const std::string& sql, duckdb_statement_type type) {
        bool all = false;
        switch (type) {
        case DUCKDB_STATEMENT_TYPE_SELECT:
        case DUCKDB_STATEMENT_TYPE_PREPARE:
        case DUCKDB_STATEMENT_TYPE_SET:
        case DUCKDB_STATEMENT_TYPE_VARIABLE_SET:
        case DUCKDB_STATEMENT_TYPE_PRAGMA:
        case DUCKDB_STATEMENT_TYPE_ANALYZE:
        case DUCKDB_STATEMENT_TYPE_VACUUM:
        case DUCKDB_STATEMENT_TYPE_CREATE_FUNC:
        case DUCKDB_STATEMENT_TYPE_LOAD:
        case DUCKDB_STATEMENT_TYPE_EXPORT:
        case DUCKDB_STATEMENT_TYPE_CALL:
        // A CREATE changes no existing table; CREATE OR REPLACE gives the
        // table a new catalog entry, which the next statement over it sees.
        case DUCKDB_STATEMENT_TYPE_CREATE:
            return;
        case DUCKDB_STATEMENT_TYPE_EXPLAIN: {
            const auto words = leading_words(sql, 2);
            if (words.size() < 2 || words[1] != "analyze") return; // only EXPLAIN ANALYZE runs its statement
            break;
        }
        case DUCKDB_STATEMENT_TYPE_TRANSACTION: {
            // Rolled-back writes may have been uploaded by a refresh inside the transaction.
            const auto words = leading_words(sql, 1);
            if (words.empty() || (words[0] != "rollback" && words[0] != "abort")) return;
            all = true;
            break;
        }
        case DUCKDB_STATEMENT_TYPE_EXECUTE: all = true; break; // a prepared write names no table here
        default: break;
        }
        for (TableState& t : tables)
            if (all || mentions(sql, t.place.name)) mark_changed(t);
    }

    // The accelerated tables a SELECT reads. Forgets those that were dropped
    // (setting `dropped`) and marks those whose catalog entry was replaced.
    std::vector<TableState*> tables_read(const std::vector<TableRef>& refs, const CatalogSnapshot& now, bool& dropped,
                                         Report& r) {
        const SessionDefaults& defaults = now.defaults;
        std::vector<TableState*> out;
        for (const TableRef& ref : refs) {
            std::optional<std::optional<TablePlace>> resolved;
            for (auto it = tables.begin(); it != tables.end();) {
                TableState& t = *it;
                if (!same_name(ref.name, t.place.name) || !could_name(ref, t.place, defaults) ||
                    std::find(out.begin(), out.end(), &t) != out.end()) {
                    ++it;
                    continue;
                }
                if (!resolved) resolved = resolve_table(now.tables, ref.parts(), defaults);
                if (*resolved && (*resolved)->same_place(t.place)) {
                    if ((*resolved)->oid != t.place.oid) {
                        // Replaced or altered: DuckDB gives the table a new catalog entry.
                        invalidate(t);
                        t.place.oid = (*resolved)->oid;
                        t.key_lanes.clear();
                        if (t.freshness == Freshness::Fresh) t.freshness = Freshness::Stale;
                        if (t.freshness == Freshness::RefreshFailed) t.freshness = Freshness::RefreshDue;
                    }
                    out.push_back(&t);
                    ++it;
                } else if (!*resolved && !resolve_table(now.tables, {t.place.catalog, t.place.schema, t.place.name}, defaults)) {
                    invalidate(t);
                    dropped = true;
                    r.table = t.place.qualified();
                    r.detail = r.table + " was dropped; it is no longer accelerated";
                    it = tables.erase(it);
                } else {
                    ++it; // the name leads to another table (a temporary one, say)
                }
            }
        }
        return out;
    }

    Plan plan_for(const TableState& t, const ColumnUse& use) const {
        Plan plan;
        auto take = [&](const std::string& name) -> const TableColumn* {
            const TableColumn* c = t.column(name);
            if (c != nullptr && !taggable_column(c->name) && plan.untaggable.empty()) plan.untaggable = c->name;
            return c;
        };
        if (use.keys_are_columns) {
            for (const std::string& k : use.keys) plan.key.push_back(take(k));
            if (std::find(plan.key.begin(), plan.key.end(), nullptr) != plan.key.end()) plan.key.clear();
        }
        auto add = [&](const std::string& name) {
            const TableColumn* c = take(name);
            if (c != nullptr && std::find(plan.values.begin(), plan.values.end(), c) == plan.values.end())
                plan.values.push_back(c);
        };
        for (const std::string& name : use.aggregated) add(name);
        const bool payload = !plan.values.empty();
        for (const std::string& name : use.filtered) add(name);

        std::string columns;
        for (const TableColumn* k : plan.key) columns += (columns.empty() ? "" : "+") + k->name;
        if (columns.empty()) columns = "-";
        columns += payload ? "" : ",-";
        for (const TableColumn* v : plan.values) columns += "," + v->name;
        plan.tag = table_identity(t.place) + ":" + columns;
        return plan;
    }

    json context(const TableState& t, const Plan& plan, const std::vector<std::pair<std::string, std::string>>& outputs,
                 const SessionDefaults& defaults) const {
        json columns = json::object(), stats = json::object(), keys = json::array(), outs = json::array();
        for (const TableColumn& c : t.columns) {
            columns[c.name] = c.collation.empty() ? json(c.type) : json{{"type", c.type}, {"collation", c.collation}};
            if (!c.stored()) continue;
            json s = {{"has_null", c.has_null}};
            if (c.min) s["min"] = *c.min;
            if (c.max) s["max"] = *c.max;
            stats[c.name] = s;
        }
        const auto lane = plan.key.empty() ? std::nullopt : key_lane_for(plan.key);
        for (std::size_t i = 0; i < std::max<std::size_t>(plan.key.size(), 1); ++i)
            keys.push_back(lane && !lane->tuple ? json{{"min", lane->bounds[i].first}, {"max", lane->bounds[i].second}}
                                                : json::object());
        for (const auto& [name, type] : outputs) outs.push_back({{"name", name}, {"type", type}});
        json ctx = {{"tag", plan.tag},
                    {"table", {{"catalog", t.place.catalog}, {"schema", t.place.schema}, {"name", t.place.name},
                               {"oid", t.place.oid}}},
                    {"backend", backend},
                    {"rows", t.rows},
                    {"ready", true},
                    {"exact", true},
                    {"default_order", defaults.default_order},
                    {"default_null_order", defaults.default_null_order},
                    {"default_collation", defaults.default_collation},
                    {"columns", columns},
                    {"stats", stats},
                    {"keys", keys},
                    {"outputs", outs}};
        if (options.min_rows > 0) ctx["thresholds"] = {{"min_rows", options.min_rows}};
        return ctx;
    }

    // Makes the store hold every lane the plan names; false (with the
    // report's reason) when it cannot.
    bool ensure_lanes(TableState& t, const Plan& plan, Report& r) {
        auto missing = [&](const TableColumn& c) {
            r.reason = "column_not_resident";
            r.detail = "the store does not hold " + skipped_text(c);
            return false;
        };
        for (const TableColumn* v : plan.values)
            if (!v->stored()) return missing(*v);
        const auto lane = key_lane_for(plan.key);
        if (!lane) return plan.key[0]->stored() || missing(*plan.key[0]);
        if (t.key_lanes.count(lane->name)) return true;
        const auto start = Clock::now();
        try {
            query(connection, upload_key_lane_sql(t.place, *lane, plan.key));
        } catch (const Error& e) {
            r.upload_ms += ms_since(start);
            const std::string message = e.what();
            const bool changed = message.find("left the bounds") != std::string::npos;
            if (changed) t.freshness = Freshness::RefreshDue;
            r.reason = changed ? "stale" : "error";
            r.detail = "uploading the key lane " + lane->name + " failed: " + message;
            return false;
        }
        r.upload_ms += ms_since(start);
        t.key_lanes[lane->name] = *lane;
        r.uploaded_lanes.push_back(lane->name);
        return true;
    }

    Table native(Prepared& p, const std::string& sql, Report& r) {
        const auto start = Clock::now();
        const duckdb_statement_type type = p.type();
        try {
            Table out = p.execute();
            r.execute_ms += ms_since(start);
            note_changes(sql, type);
            return out;
        } catch (...) {
            r.execute_ms += ms_since(start);
            note_changes(sql, type); // a failed write inside a transaction still counts
            throw;
        }
    }

    // A SELECT run as written, planned in the transaction that runs it. A plan
    // prepared earlier rests on the table's statistics, which writes on other
    // connections since may have outgrown (DuckDB then fails it for corrupt
    // statistics), and a changed table is what sends most statements here.
    Table as_written(const std::string& sql, Report& r) {
        const auto start = Clock::now();
        try {
            Table out = query(connection, sql);
            r.execute_ms += ms_since(start);
            return out;
        } catch (...) {
            r.execute_ms += ms_since(start);
            throw;
        }
    }

    TableState* table_at(std::uint64_t upload) {
        for (TableState& t : tables)
            if (t.upload == upload) return &t;
        return nullptr;
    }

    // Runs a rewritten statement. Its guard's error (the table changed), the
    // tie check's or any other runs the original as written instead.
    Table run_rewritten(TableState& t, Prepared& rewritten, const std::string& rewritten_sql, const std::string& sql,
                        Report& r) {
        const auto run_start = Clock::now();
        std::string message;
        try {
            Table answer = rewritten.execute();
            r.execute_ms += ms_since(run_start);
            r.path = Path::Accelerated;
            r.reason = "rewritten";
            r.rewritten_sql = rewritten_sql;
            return answer;
        } catch (const Error& e) {
            r.execute_ms += ms_since(run_start);
            message = e.what();
        }
        std::string reason = "error";
        if (message.find("TAVIX_STALE: ") != std::string::npos) {
            t.freshness = Freshness::RefreshDue;
            reason = "stale";
        } else if (message.find("TAVIX_TIES: ") != std::string::npos) {
            reason = "ties";
        }
        r.reason = reason;
        r.detail = message;
        return as_written(sql, r);
    }

    // A statement rewritten before, when nothing it depended on changed.
    std::optional<Table> answer_cached(const std::string& sql, Report& r, Clock::time_point start) {
        CachedRewrite* entry = cache.find(sql);
        if (entry == nullptr) return std::nullopt;
        const std::optional<CatalogSnapshot> now = read_snapshot(entry->snapshot.execute());
        bool valid = now && entry->same_tables(*now);
        for (std::uint64_t upload : entry->uploads) {
            const TableState* read = table_at(upload);
            valid = valid && read != nullptr && read->freshness == Freshness::Fresh && read->rows > 0;
        }
        if (!valid) {
            cache.erase(sql);
            return std::nullopt;
        }
        if (in_transaction_since(now->txid)) return std::nullopt; // the full path says why it runs as written
        TableState& t = *table_at(entry->uploads.front());
        r.table = t.place.qualified();
        r.form = entry->form;
        r.reused = true;
        r.prepare_ms = ms_since(start);
        Table answer;
        try {
            answer = run_rewritten(t, entry->statement, entry->rewritten_sql, sql, r);
        } catch (...) {
            cache.erase(sql);
            throw;
        }
        if (r.path != Path::Accelerated) cache.erase(sql);
        return answer;
    }

    Table answer(const std::string& sql, Report& r) {
        const auto start = Clock::now();
        r.reason = "error";
        if (!tables.empty())
            if (auto cached = answer_cached(sql, r, start)) return std::move(*cached);
        Statements statements(connection, sql);
        if (statements.size() != 1) {
            r.reason = statements.size() == 0 ? "not_select" : "several_statements";
            Table last;
            for (std::size_t i = 0; i < statements.size(); ++i) {
                Prepared p = statements.prepare(i);
                last = native(p, sql, r);
            }
            return last;
        }
        if (tables.empty()) {
            Prepared p = statements.prepare(0);
            r.reason = p.type() == DUCKDB_STATEMENT_TYPE_SELECT ? "no_accelerated_table" : "not_select";
            r.prepare_ms = ms_since(start);
            return native(p, sql, r);
        }

        const std::string tree_text = one_value("SELECT json_serialize_sql(" + sql_literal(sql) + ")");
        const json tree = json::parse(tree_text, nullptr, false);
        if (tree.is_discarded() || !tree.is_object() || tree.value("error", false) || shows_catalog(tree)) {
            // The serialiser knows SELECT statements only.
            Prepared p = statements.prepare(0);
            r.reason = "not_select";
            r.prepare_ms = ms_since(start);
            return native(p, sql, r);
        }
        CachedRewrite entry;
        entry.refs = base_tables(tree);
        const CatalogSnapshot now = catalog_snapshot(connection, entry.names());
        const SessionDefaults& defaults = now.defaults;
        bool dropped = false;
        const std::vector<TableState*> read = tables_read(entry.refs, now, dropped, r);
        Prepared p;
        try {
            p = statements.prepare(0);
        } catch (const Error&) {
            if (dropped) r.reason = "stale";
            throw;
        }
        if (read.empty()) {
            r.reason = dropped ? "stale" : "no_accelerated_table";
            r.prepare_ms = ms_since(start);
            return native(p, sql, r);
        }

        const std::optional<TableRef> from = single_from(tree);
        TableState* t = read[0];
        for (TableState* candidate : read)
            if (from && same_name(from->name, candidate->place.name)) t = candidate;
        r.table = t->place.qualified();
        auto fall_back = [&](const std::string& reason, const std::string& detail) {
            r.reason = reason;
            r.detail = detail;
            if (r.prepare_ms == 0) r.prepare_ms = ms_since(start) - r.upload_ms;
            return as_written(sql, r);
        };

        if (in_transaction_since(now.txid))
            return fall_back("transaction", "inside an explicit transaction statements run as written: a failing "
                                            "guard would abort the transaction");
        switch (t->freshness) {
        case Freshness::Stale:
            t->freshness = Freshness::RefreshDue;
            return fall_back("stale", r.table + " changed since it was uploaded; it is uploaded again before its next "
                                      "statement");
        case Freshness::RefreshFailed: return fall_back("refresh_failed", t->failure);
        case Freshness::Fresh:
            // An empty table has no store to answer from; it gets one once it has rows.
            if (t->rows == 0 && one_value("SELECT count(*) FROM " + sql_identifier(t->place.catalog) + "." +
                                          sql_identifier(t->place.schema) + "." + sql_identifier(t->place.name)) == "0")
                return fall_back("empty_table", r.table + " has no rows");
            if (t->rows == 0) t->freshness = Freshness::RefreshDue;
            break;
        case Freshness::RefreshDue: break;
        }
        if (t->freshness == Freshness::RefreshDue) {
            const auto upload_start = Clock::now();
            try {
                refresh(*t);
                r.refreshed = true;
                r.upload_ms += ms_since(upload_start);
            } catch (const std::exception& e) {
                r.upload_ms += ms_since(upload_start);
                t->freshness = Freshness::RefreshFailed;
                t->failure = e.what();
                return fall_back("refresh_failed", t->failure);
            }
            if (t->rows == 0) return fall_back("empty_table", r.table + " has no rows");
        }

        const Plan plan = plan_for(*t, column_use(tree, from ? *from : TableRef{"", "", t->place.name, ""}));
        if (!plan.untaggable.empty())
            return fall_back("column_not_resident", "the column name " + plan.untaggable + " cannot be written in an identity tag");
        const std::string ctx = context(*t, plan, p.columns(), defaults).dump();
        const std::string out_text =
            one_value("SELECT gpu_rewrite_ast(" + sql_literal(tree_text) + ", " + sql_literal(ctx) + ")");
        const json out = json::parse(out_text);
        const json& info = out.at("tavix");
        if (!info.value("rewritten", false)) return fall_back(info.value("reason", "error"), info.value("detail", ""));
        r.form = info.value("form", "");
        if (!ensure_lanes(*t, plan, r)) return fall_back(r.reason, r.detail);
        const std::string rewritten = one_value("SELECT json_deserialize_sql(" + sql_literal(out_text) + ")");
        Prepared statement;
        try {
            statement = Prepared::text(connection, rewritten);
        } catch (const Error& e) {
            r.prepare_ms = ms_since(start) - r.upload_ms;
            return fall_back("error", e.what());
        }
        r.prepare_ms = ms_since(start) - r.upload_ms;
        Table answer = run_rewritten(*t, statement, rewritten, sql, r);
        if (r.path == Path::Accelerated) {
            // Kept only for what served it: the same text under the same tables and defaults.
            entry.defaults = defaults;
            for (const TableRef& ref : entry.refs) entry.led_to.push_back(resolve_table(now.tables, ref.parts(), defaults));
            entry.uploads.push_back(t->upload);
            for (const TableState* other : read)
                if (other != t) entry.uploads.push_back(other->upload);
            entry.rewritten_sql = rewritten;
            entry.form = r.form;
            entry.statement = std::move(statement);
            try {
                entry.snapshot = Prepared::text(connection, catalog_snapshot_sql(entry.names()));
                cache.put(sql, std::move(entry));
            } catch (const Error&) {
                // Not kept: the statement is rewritten again when it comes back.
            }
        }
        return answer;
    }
};

Client::Client(duckdb_connection connection, Options options) : state_(std::make_unique<State>()) {
    state_->connection = connection;
    state_->options = options;
    std::string info;
    try {
        info = state_->one_value("SELECT gpu_build_info()");
    } catch (const Error& e) {
        throw Error(std::string("tavix client: the tavix extension is not loaded on this connection (") + e.what() + ")");
    }
    const std::size_t at = info.find("runtime=");
    std::string runtime = at == std::string::npos ? "" : info.substr(at + 8, info.find(' ', at) - at - 8);
    state_->backend = same_name(runtime, "cpu") && options.accelerate_on_cpu ? "cpu-resident" : runtime;
}

Client::~Client() {
    // What the client uploaded goes with it.
    for (const TableState& t : state_->tables) state_->invalidate(t);
}

AcceleratedTable Client::accelerate(const std::string& table) {
    State& s = *state_;
    std::vector<std::string> parts;
    try {
        parts = split_qualified_name(table);
    } catch (const std::invalid_argument& e) {
        throw Error(std::string("accelerate: ") + e.what());
    }
    if (s.in_transaction())
        throw Error("accelerate: inside an explicit transaction; the upload would hold writes that may be rolled back");
    const auto place = find_table(s.connection, parts);
    if (!place) throw Error("accelerate: no table named '" + table + "' (views cannot be accelerated)");
    auto existing = std::find_if(s.tables.begin(), s.tables.end(), [&](const TableState& t) { return t.place.same_place(*place); });
    if (existing != s.tables.end() && existing->place.oid == place->oid && existing->freshness != Freshness::RefreshFailed)
        throw Error("accelerate: " + place->qualified() + " is already accelerated (" + std::to_string(existing->rows) +
                    " rows); nothing changed");
    TableState t = s.load(*place);
    s.upload(t);
    if (existing == s.tables.end()) existing = s.tables.insert(s.tables.end(), TableState{});
    *existing = std::move(t);
    return summary(*existing);
}

Answer Client::run(const std::string& sql) {
    State& s = *state_;
    s.last = Report{};
    Report& r = s.last;
    r.statement = sql;
    const auto start = Clock::now();
    auto count = [&] {
        r.total_ms = ms_since(start);
        ++s.counters.statements;
        if (r.refreshed) ++s.counters.refreshes;
        if (r.path == Path::Accelerated) {
            ++s.counters.accelerated;
        } else {
            ++s.counters.native;
            ++s.counters.native_by_reason[r.reason];
        }
    };
    try {
        Table table = s.answer(sql, r);
        count();
        return {std::move(table), r};
    } catch (const std::exception& e) {
        if (r.detail.empty()) r.detail = e.what();
        count();
        throw Error(e.what());
    }
}

std::vector<AcceleratedTable> Client::tables() const {
    std::vector<AcceleratedTable> out;
    for (const TableState& t : state_->tables) out.push_back(summary(t));
    return out;
}

const Counters& Client::counters() const { return state_->counters; }
const Report& Client::last_report() const { return state_->last; }
const std::string& Client::backend() const { return state_->backend; }

} // namespace tavix::client

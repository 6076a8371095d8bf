#pragma once
// What the stress program runs: the source tables, the resident sets it keeps
// under a few shared names, the statements over them with the native
// statement that must give the same answer, and the statements the clients
// run through the rewrite.
//
// How an answer is judged. A name always holds data of one of a few known
// shapes, so every answer it gives can be computed by DuckDB beforehand:
//  - Fixed: uploaded from a table nobody changes, by every uploader alike;
//    races decide only whether the set exists, is stale or was replaced, so
//    the one native answer is the only right one.
//  - Segments: a session name of one uploader, built from three disjoint id
//    ranges. A session invalidated while open lets each later segment publish
//    itself, so the set holds the whole table or one segment; four answers.
//  - Versions: uploaded from the table the mutator changes. The mutator
//    numbers each change and computes, inside the same transaction, every
//    native answer such a statement can need; an answer must equal the
//    answer of a version the set could have been built from.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stress_support.hpp"

namespace tavix::stress {

enum Kind : unsigned {
    ColI64 = 1u << 0,
    ColF64 = 1u << 1,
    PairI64 = 1u << 2,
    PairF64 = 1u << 3,
    Exact = 1u << 4,
    Rows = 1u << 5,   // exact, key k, value v, lanes i0 (BIGINT), f0 (DOUBLE), s0 (VARCHAR)
    RowsStr = 1u << 6, // exact, a VARCHAR key
    Mat = 1u << 7,     // a join materialised from two exact sets
    Global = 1u << 8,  // a keyless view of the column store
    Joins = 1u << 9,   // statements over several fixed sets at once
};

enum class Data { Fixed, Segments, Versions };

// The rows a name's set is built from: a FROM item of the native statements.
struct Variant {
    std::string label;
    std::string from;
};

struct NameDef {
    std::string name;   // what the queries address
    std::string target; // what uploads and sessions address (the store tag of a view)
    Kind kind = ColI64;
    Data data = Data::Fixed;
    int owner = 0; // the uploader that runs its sessions or its uploads; 0 for every uploader
    std::map<std::string, std::string> cols; // {K}, {V}
    std::string upload;      // with {N} and {S}; empty when something else builds it
    std::string upload_family;
    std::string listed_kind; // as gpu_residents() lists it
    std::string counts;      // native: rows the set holds, input rows (NULL: not checked)
    std::vector<Variant> variants;
};

struct Template {
    std::string family;
    unsigned kinds = 0;
    std::string tavix;  // with {N}
    std::string native; // with {S}, {K}, {V}
    bool ordered = false;
    bool ties = false; // the answer depends on how ties are broken: not over changing data
};

// A statement over one name and how to know its answer.
struct Probe {
    int name = 0;
    int tmpl = 0;
    std::string sql;             // the statement run against tavix
    std::vector<Table> expected; // per variant (Fixed, Segments)
    int slot = -1;               // Versions: index into each version's answers
};

// A statement a client runs as written, over the table it accelerated.
struct ClientStatement {
    std::string sql;
    bool ordered = false;
    Table expected; // src_a: DuckDB's answer
    int slot = -1;  // mut: index into each version's answers
};

// A store upload: into the shared store (every uploader) or a session store.
struct StoreUpload {
    std::string sql;
    std::string family;
};

struct Workload {
    std::vector<NameDef> names;
    std::vector<Template> templates;
    std::vector<Probe> probes;
    // Rows held and input rows per name and variant ("NULL" input rows: not checked).
    std::vector<std::vector<std::pair<std::string, std::string>>> counts;
    std::vector<StoreUpload> store_uploads;
    std::string materialize;
    std::vector<ClientStatement> client_fixed, client_changing;
    // What the mutator computes for every version, in slot order.
    std::vector<std::string> per_version;
    std::vector<int> count_slot; // per name: slot of its counts (Versions), else -1
    int rows_slot = -1;          // the changing table's row count
    std::vector<std::string> prefixes; // what the invalidating thread invalidates
    std::vector<std::string> drop_names;
    std::string shared_store_key;
    std::vector<std::string> session_store_keys;
    std::vector<std::pair<std::int64_t, std::int64_t>> segments;

    int name_index(const std::string& name) const;
};

// The tables (src_a, src_b, src_u, src_big, mut), created on one connection.
std::vector<std::string> create_tables_sql();
// Every name and statement, with the native answers of the fixed data
// computed on `connection`; throws with the statement when one fails.
Workload build_workload(duckdb_connection connection, int uploaders);
// Replaces each {X} in `text` by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values);
// The statement that uploads `n` for variant `v` (its target and rows).
std::string upload_sql(const NameDef& n, const Variant& v);

} // namespace tavix::stress

/*
 * Plays DuckDB's part inside one test process, so that an extension's functions can be registered
 * and run without a database. A global table of C API function pointers is filled with captureless
 * lambdas whose opaque handles are plain heap structs, and registration copies those structs into
 * process-wide maps keyed by name. The three runners then look a function up, build input chunks
 * from test cells, invoke its callbacks in order and turn the result vectors into text.
 * Installation must come before the first run, since a name that was not registered makes a runner
 * throw.
 */
#include "stand_in_host.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ext/host/host_allocator.hpp"
#include "ext/host/host_api.hpp"
#include "ext/registration.hpp"

// The header maps each duckdb_* name onto the installed table; the stand-in
// fills the table's fields by the same names.
#undef duckdb_add_aggregate_function_to_set
#undef duckdb_aggregate_function_add_parameter
#undef duckdb_aggregate_function_get_extra_info
#undef duckdb_aggregate_function_set_destructor
#undef duckdb_aggregate_function_set_error
#undef duckdb_aggregate_function_set_extra_info
#undef duckdb_aggregate_function_set_functions
#undef duckdb_aggregate_function_set_name
#undef duckdb_aggregate_function_set_return_type
#undef duckdb_aggregate_function_set_special_handling
#undef duckdb_bind_add_result_column
#undef duckdb_bind_get_parameter
#undef duckdb_bind_get_parameter_count
#undef duckdb_bind_set_bind_data
#undef duckdb_bind_set_error
#undef duckdb_create_aggregate_function
#undef duckdb_create_aggregate_function_set
#undef duckdb_create_list_type
#undef duckdb_create_logical_type
#undef duckdb_create_scalar_function
#undef duckdb_create_table_function
#undef duckdb_data_chunk_get_column_count
#undef duckdb_data_chunk_get_size
#undef duckdb_data_chunk_get_vector
#undef duckdb_data_chunk_set_size
#undef duckdb_destroy_aggregate_function
#undef duckdb_destroy_aggregate_function_set
#undef duckdb_destroy_logical_type
#undef duckdb_destroy_scalar_function
#undef duckdb_destroy_table_function
#undef duckdb_destroy_value
#undef duckdb_free
#undef duckdb_function_get_bind_data
#undef duckdb_function_get_init_data
#undef duckdb_function_set_error
#undef duckdb_get_double
#undef duckdb_get_int64
#undef duckdb_get_list_child
#undef duckdb_get_list_size
#undef duckdb_get_varchar
#undef duckdb_init_get_bind_data
#undef duckdb_init_get_column_count
#undef duckdb_init_get_column_index
#undef duckdb_init_get_extra_info
#undef duckdb_init_set_error
#undef duckdb_init_set_init_data
#undef duckdb_is_null_value
#undef duckdb_list_vector_get_child
#undef duckdb_list_vector_get_size
#undef duckdb_register_aggregate_function
#undef duckdb_register_aggregate_function_set
#undef duckdb_register_scalar_function
#undef duckdb_register_table_function
#undef duckdb_scalar_function_add_parameter
#undef duckdb_scalar_function_get_extra_info
#undef duckdb_scalar_function_set_error
#undef duckdb_scalar_function_set_extra_info
#undef duckdb_scalar_function_set_function
#undef duckdb_scalar_function_set_name
#undef duckdb_scalar_function_set_return_type
#undef duckdb_scalar_function_set_special_handling
#undef duckdb_scalar_function_set_volatile
#undef duckdb_table_function_add_parameter
#undef duckdb_table_function_set_bind
#undef duckdb_table_function_set_extra_info
#undef duckdb_table_function_set_function
#undef duckdb_table_function_set_init
#undef duckdb_table_function_set_name
#undef duckdb_table_function_supports_projection_pushdown
#undef duckdb_validity_set_row_invalid
#undef duckdb_vector_assign_string_element_len
#undef duckdb_vector_ensure_validity_writable
#undef duckdb_vector_get_data
#undef duckdb_vector_get_validity

namespace tavix_test {

namespace {

// Upper bound on the rows in an aggregate's input chunk and the capacity of a table function's
// output chunk. A worker slice of 5000 rows is fed as chunks of 2048, 2048 and 904.
constexpr std::uint64_t kChunkRows = 2048;

// The target of a logical type handle. A list remembers just the id of its element type, so for a
// list of lists the inner element type is not kept.
struct FakeType {
    duckdb_type id = DUCKDB_TYPE_INVALID;
    duckdb_type child = DUCKDB_TYPE_INVALID; // of a LIST
};

// Bytes per row in a vector's data buffer. These must equal the physical sizes the extension reads
// and writes through the raw data pointer, because offsets here and there are both computed as row
// times width.
std::uint64_t width_of(duckdb_type t) {
    switch (t) {
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_UTINYINT: return 1;
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_USMALLINT: return 2;
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DATE: return 4;
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_TIMESTAMP: return 8;
    default: return 16; // HUGEINT, VARCHAR, LIST entries
    }
}

// One column of rows: a flat byte buffer, a null mask made on demand, and for lists a child vector
// holding the items of all rows back to back. The buffer never grows after construction, so
// writers must stay within the capacity given there.
struct FakeVector {
    FakeType type;
    std::vector<std::uint8_t> data;
    std::vector<std::uint64_t> validity; // empty: every row valid
    std::unique_ptr<FakeVector> child;
    // Number of items already placed in the child, which is also the offset where the next list
    // begins.
    std::uint64_t list_size = 0;
    // A deque leaves existing elements in place when it appends, so the pointers stored in string
    // entries stay good. A growing vector would move the strings, and the characters of one stored
    // inside its own object would change address.
    std::deque<std::string> heap; // strings longer than the inline 12 bytes

    // At least one row is allocated even for zero capacity, so the data pointer is not null for,
    // say, the child of a column whose lists are all empty.
    FakeVector(FakeType t, std::uint64_t capacity) : type(t), data(std::max<std::uint64_t>(capacity, 1) * width_of(t.id)) {}
    // Creates the mask with every bit set, meaning all rows valid; a second call changes nothing
    // and keeps earlier nulls. The row capacity is recovered from the buffer size, and the extra
    // word covers a partial last one: 100 rows give 100 / 64 + 1 = 2 words.
    void make_validity() {
        if (validity.empty()) validity.assign(data.size() / width_of(type.id) / 64 + 1, ~std::uint64_t{0});
    }
    void set_null(std::uint64_t row) {
        make_validity();
        // One bit per row, 64 to a word, where a cleared bit means NULL. Row 70 lands in word 70
        // >> 6 = 1 at bit 70 & 63 = 6.
        validity[row >> 6] &= ~(std::uint64_t{1} << (row & 63));
    }
    // Writes a string entry in DuckDB's two layouts: up to 12 bytes sit inside the entry itself,
    // while longer text is copied to the heap and referenced by pointer. Either way the caller's
    // buffer is free for reuse afterwards.
    void put_string(std::uint64_t row, const char* text, std::uint64_t len) {
        duckdb_string_t s{};
        if (len <= 12) {
            s.value.inlined.length = static_cast<std::uint32_t>(len);
            std::memcpy(s.value.inlined.inlined, text, len);
        } else {
            heap.emplace_back(text, len);
            s.value.pointer.length = static_cast<std::uint32_t>(len);
            // Long strings keep their first four bytes in the entry as well; this branch has more
            // than 12 bytes, so four can always be read.
            std::memcpy(s.value.pointer.prefix, text, 4);
            s.value.pointer.ptr = heap.back().data();
        }
        std::memcpy(data.data() + row * sizeof(duckdb_string_t), &s, sizeof s);
    }
};

struct FakeChunk {
    std::vector<std::unique_ptr<FakeVector>> vectors;
    std::uint64_t size = 0;
};

// The target of a value handle, made fresh for each bind parameter that is fetched and deleted
// through the destroy call.
struct FakeValue {
    Cell cell;
};

// Carries what callbacks and runner exchange during one call: the runner sets the extra info and
// parameters, callbacks store their data, columns or error, and the runner reads those back. It
// lives on the runner's stack, so info handles are valid just for that run.
struct FakeInfo {
    void* extra = nullptr;
    void* bind_data = nullptr;
    duckdb_delete_callback_t bind_delete = nullptr;
    void* init_data = nullptr;
    duckdb_delete_callback_t init_delete = nullptr;
    std::vector<Cell> parameters;
    std::vector<std::pair<std::string, FakeType>> result_columns;
    // Doubles as the failure flag: an empty optional means that no callback has reported an error.
    std::optional<std::string> error;
};

// A registered overload with its signature and callbacks. It is copied by value into sets and into
// the registry, so the extra pointer is shared among the copies and none of them frees it.
struct FakeAggregate {
    std::string name;
    std::vector<FakeType> parameters;
    FakeType returns;
    duckdb_aggregate_state_size state_size = nullptr;
    duckdb_aggregate_init_t init = nullptr;
    duckdb_aggregate_update_t update = nullptr;
    duckdb_aggregate_combine_t combine = nullptr;
    duckdb_aggregate_finalize_t finalize = nullptr;
    duckdb_aggregate_destroy_t destroy = nullptr;
    void* extra = nullptr;
};

struct FakeAggregateSet {
    std::string name;
    std::vector<FakeAggregate> overloads;
};

struct FakeScalar {
    std::string name;
    std::vector<FakeType> parameters;
    FakeType returns;
    duckdb_scalar_function_t function = nullptr;
    void* extra = nullptr;
};

struct FakeTable {
    std::string name;
    std::vector<FakeType> parameters;
    duckdb_table_function_bind_t bind = nullptr;
    duckdb_table_function_init_t init = nullptr;
    duckdb_table_function_t function = nullptr;
    void* extra = nullptr;
};

// What the extension registered, kept for the life of the process (as DuckDB
// keeps its catalog); registration runs once, before any test thread.
std::map<std::string, std::vector<FakeAggregate>>& aggregates() {
    // Each name holds a list because an aggregate may have several overloads that differ in their
    // parameter types.
    static std::map<std::string, std::vector<FakeAggregate>> m;
    return m;
}
std::map<std::string, FakeScalar>& scalars() {
    static std::map<std::string, FakeScalar> m;
    return m;
}
std::map<std::string, FakeTable>& tables() {
    static std::map<std::string, FakeTable> m;
    return m;
}

// The extra info of every registered function, released at exit as DuckDB
// releases its catalog when the database closes.
struct Extras {
    // Pairs are recorded when the extra info is set, not at registration, so they are released
    // once here however many copies of the function struct exist.
    std::vector<std::pair<void*, duckdb_delete_callback_t>> held;
    ~Extras() {
        for (auto& [extra, destroy] : held)
            if (destroy != nullptr) destroy(extra);
    }
};
Extras& extras() {
    static Extras e;
    return e;
}

// Turns an opaque API handle back into the struct behind it. The cast is unchecked, so T must be
// the type that was cast to the handle when it was made.
template <class T, class Handle>
T* as(Handle h) {
    return reinterpret_cast<T*>(h);
}

// Returns a copy, which lets the caller destroy the logical type handle as soon as it has been
// added to a function or result column.
FakeType type_of(duckdb_logical_type t) { return *as<FakeType>(t); }

void fill_table() {
    duckdb_ext_api_v1& t = duckdb_ext_api;
    // Clearing first leaves every entry not assigned below null rather than holding whatever was
    // there before.
    std::memset(&t, 0, sizeof t);
    // Types.
    t.duckdb_create_logical_type = [](duckdb_type id) { return reinterpret_cast<duckdb_logical_type>(new FakeType{id}); };
    t.duckdb_create_list_type = [](duckdb_logical_type child) {
        return reinterpret_cast<duckdb_logical_type>(new FakeType{DUCKDB_TYPE_LIST, type_of(child).id});
    };
    t.duckdb_destroy_logical_type = [](duckdb_logical_type* p) {
        delete as<FakeType>(*p);
        *p = nullptr;
    };
    // Aggregates.
    t.duckdb_create_aggregate_function = [] { return reinterpret_cast<duckdb_aggregate_function>(new FakeAggregate); };
    t.duckdb_destroy_aggregate_function = [](duckdb_aggregate_function* p) {
        delete as<FakeAggregate>(*p);
        *p = nullptr;
    };
    t.duckdb_aggregate_function_set_name = [](duckdb_aggregate_function f, const char* name) {
        as<FakeAggregate>(f)->name = name;
    };
    t.duckdb_aggregate_function_add_parameter = [](duckdb_aggregate_function f, duckdb_logical_type type) {
        as<FakeAggregate>(f)->parameters.push_back(type_of(type));
    };
    t.duckdb_aggregate_function_set_return_type = [](duckdb_aggregate_function f, duckdb_logical_type type) {
        as<FakeAggregate>(f)->returns = type_of(type);
    };
    t.duckdb_aggregate_function_set_functions = [](duckdb_aggregate_function f, duckdb_aggregate_state_size size,
                                                   duckdb_aggregate_init_t init, duckdb_aggregate_update_t update,
                                                   duckdb_aggregate_combine_t combine,
                                                   duckdb_aggregate_finalize_t finalize) {
        FakeAggregate* a = as<FakeAggregate>(f);
        a->state_size = size;
        a->init = init;
        a->update = update;
        a->combine = combine;
        a->finalize = finalize;
    };
    t.duckdb_aggregate_function_set_destructor = [](duckdb_aggregate_function f, duckdb_aggregate_destroy_t destroy) {
        as<FakeAggregate>(f)->destroy = destroy;
    };
    // Nothing to switch on: the runner passes rows with NULL inputs to the update callback in any
    // case.
    t.duckdb_aggregate_function_set_special_handling = [](duckdb_aggregate_function) {};
    t.duckdb_aggregate_function_set_extra_info = [](duckdb_aggregate_function f, void* extra,
                                                    duckdb_delete_callback_t destroy) {
        as<FakeAggregate>(f)->extra = extra;
        extras().held.emplace_back(extra, destroy);
    };
    t.duckdb_create_aggregate_function_set = [](const char* name) {
        auto* s = new FakeAggregateSet;
        s->name = name;
        return reinterpret_cast<duckdb_aggregate_function_set>(s);
    };
    t.duckdb_destroy_aggregate_function_set = [](duckdb_aggregate_function_set* p) {
        delete as<FakeAggregateSet>(*p);
        *p = nullptr;
    };
    t.duckdb_add_aggregate_function_to_set = [](duckdb_aggregate_function_set s, duckdb_aggregate_function f) {
        // The set takes a copy, so the function handle can be destroyed right after being added,
        // and later changes to it do not reach the set.
        as<FakeAggregateSet>(s)->overloads.push_back(*as<FakeAggregate>(f));
        return DuckDBSuccess;
    };
    t.duckdb_register_aggregate_function_set = [](duckdb_connection, duckdb_aggregate_function_set s) {
        // Overloads are filed under the name of the set, not under their own, and are added to
        // whatever the name already holds.
        for (FakeAggregate& a : as<FakeAggregateSet>(s)->overloads) aggregates()[as<FakeAggregateSet>(s)->name].push_back(a);
        return DuckDBSuccess;
    };
    t.duckdb_register_aggregate_function = [](duckdb_connection, duckdb_aggregate_function f) {
        aggregates()[as<FakeAggregate>(f)->name].push_back(*as<FakeAggregate>(f));
        return DuckDBSuccess;
    };
    // Scalars.
    t.duckdb_create_scalar_function = [] { return reinterpret_cast<duckdb_scalar_function>(new FakeScalar); };
    t.duckdb_destroy_scalar_function = [](duckdb_scalar_function* p) {
        delete as<FakeScalar>(*p);
        *p = nullptr;
    };
    t.duckdb_scalar_function_set_name = [](duckdb_scalar_function f, const char* name) { as<FakeScalar>(f)->name = name; };
    t.duckdb_scalar_function_add_parameter = [](duckdb_scalar_function f, duckdb_logical_type type) {
        as<FakeScalar>(f)->parameters.push_back(type_of(type));
    };
    t.duckdb_scalar_function_set_return_type = [](duckdb_scalar_function f, duckdb_logical_type type) {
        as<FakeScalar>(f)->returns = type_of(type);
    };
    t.duckdb_scalar_function_set_function = [](duckdb_scalar_function f, duckdb_scalar_function_t fn) {
        as<FakeScalar>(f)->function = fn;
    };
    t.duckdb_scalar_function_set_extra_info = [](duckdb_scalar_function f, void* extra,
                                                 duckdb_delete_callback_t destroy) {
        as<FakeScalar>(f)->extra = extra;
        extras().held.emplace_back(extra, destroy);
    };
    // Volatility would matter to a planner that folds or reuses calls; here the runner invokes the
    // function directly each time.
    t.duckdb_scalar_function_set_volatile = [](duckdb_scalar_function) {};
    t.duckdb_scalar_function_set_special_handling = [](duckdb_scalar_function) {};
    t.duckdb_register_scalar_function = [](duckdb_connection, duckdb_scalar_function f) {
        // Unlike aggregates, a scalar name holds a single function, so registering the same name
        // again replaces the earlier one.
        scalars()[as<FakeScalar>(f)->name] = *as<FakeScalar>(f);
        return DuckDBSuccess;
    };
    // Table functions.
    t.duckdb_create_table_function = [] { return reinterpret_cast<duckdb_table_function>(new FakeTable); };
    t.duckdb_destroy_table_function = [](duckdb_table_function* p) {
        delete as<FakeTable>(*p);
        *p = nullptr;
    };
    t.duckdb_table_function_set_name = [](duckdb_table_function f, const char* name) { as<FakeTable>(f)->name = name; };
    t.duckdb_table_function_add_parameter = [](duckdb_table_function f, duckdb_logical_type type) {
        as<FakeTable>(f)->parameters.push_back(type_of(type));
    };
    t.duckdb_table_function_set_extra_info = [](duckdb_table_function f, void* extra, duckdb_delete_callback_t destroy) {
        as<FakeTable>(f)->extra = extra;
        extras().held.emplace_back(extra, destroy);
    };
    t.duckdb_table_function_set_bind = [](duckdb_table_function f, duckdb_table_function_bind_t bind) {
        as<FakeTable>(f)->bind = bind;
    };
    t.duckdb_table_function_set_init = [](duckdb_table_function f, duckdb_table_function_init_t init) {
        as<FakeTable>(f)->init = init;
    };
    t.duckdb_table_function_set_function = [](duckdb_table_function f, duckdb_table_function_t fn) {
        as<FakeTable>(f)->function = fn;
    };
    // The flag is ignored because a scan always asks for every column, as the column count and
    // index entries further down report.
    t.duckdb_table_function_supports_projection_pushdown = [](duckdb_table_function, bool) {};
    t.duckdb_register_table_function = [](duckdb_connection, duckdb_table_function f) {
        tables()[as<FakeTable>(f)->name] = *as<FakeTable>(f);
        return DuckDBSuccess;
    };
    // Function infos: one FakeInfo behind every kind of info handle.
    t.duckdb_aggregate_function_get_extra_info = [](duckdb_function_info i) { return as<FakeInfo>(i)->extra; };
    t.duckdb_scalar_function_get_extra_info = [](duckdb_function_info i) { return as<FakeInfo>(i)->extra; };
    t.duckdb_init_get_extra_info = [](duckdb_init_info i) { return as<FakeInfo>(i)->extra; };
    // Keeps the first message and drops later ones, so a follow-up error cannot hide the cause.
    auto set_error = [](FakeInfo* i, const char* text) {
        if (!i->error) i->error = text;
    };
    // The copy is static so that the lambdas below can name it without a capture, which would stop
    // them converting to function pointers.
    static decltype(set_error) record = set_error;
    t.duckdb_aggregate_function_set_error = [](duckdb_function_info i, const char* e) { record(as<FakeInfo>(i), e); };
    t.duckdb_scalar_function_set_error = [](duckdb_function_info i, const char* e) { record(as<FakeInfo>(i), e); };
    t.duckdb_function_set_error = [](duckdb_function_info i, const char* e) { record(as<FakeInfo>(i), e); };
    t.duckdb_bind_set_error = [](duckdb_bind_info i, const char* e) { record(as<FakeInfo>(i), e); };
    t.duckdb_init_set_error = [](duckdb_init_info i, const char* e) { record(as<FakeInfo>(i), e); };
    t.duckdb_bind_get_parameter_count = [](duckdb_bind_info i) { return idx_t(as<FakeInfo>(i)->parameters.size()); };
    // Hands out a new heap copy of the parameter that the caller must pass to the destroy call. An
    // index past the end throws from at().
    t.duckdb_bind_get_parameter = [](duckdb_bind_info i, idx_t index) {
        return reinterpret_cast<duckdb_value>(new FakeValue{as<FakeInfo>(i)->parameters.at(index)});
    };
    t.duckdb_bind_add_result_column = [](duckdb_bind_info i, const char* name, duckdb_logical_type type) {
        as<FakeInfo>(i)->result_columns.emplace_back(name, type_of(type));
    };
    // The delete callback is stored next to the data and run by the table runner once the scan is
    // over, whether it succeeded or failed.
    t.duckdb_bind_set_bind_data = [](duckdb_bind_info i, void* data, duckdb_delete_callback_t destroy) {
        as<FakeInfo>(i)->bind_data = data;
        as<FakeInfo>(i)->bind_delete = destroy;
    };
    t.duckdb_init_get_bind_data = [](duckdb_init_info i) { return as<FakeInfo>(i)->bind_data; };
    t.duckdb_init_set_init_data = [](duckdb_init_info i, void* data, duckdb_delete_callback_t destroy) {
        as<FakeInfo>(i)->init_data = data;
        as<FakeInfo>(i)->init_delete = destroy;
    };
    t.duckdb_init_get_column_count = [](duckdb_init_info i) { return idx_t(as<FakeInfo>(i)->result_columns.size()); };
    // No columns are pruned, so the projected position and the column's own index are the same
    // number.
    t.duckdb_init_get_column_index = [](duckdb_init_info, idx_t c) { return c; };
    t.duckdb_function_get_bind_data = [](duckdb_function_info i) { return as<FakeInfo>(i)->bind_data; };
    t.duckdb_function_get_init_data = [](duckdb_function_info i) { return as<FakeInfo>(i)->init_data; };
    // Values.
    t.duckdb_destroy_value = [](duckdb_value* v) {
        delete as<FakeValue>(*v);
        *v = nullptr;
    };
    t.duckdb_is_null_value = [](duckdb_value v) { return std::holds_alternative<std::monostate>(as<FakeValue>(v)->cell); };
    // Reads an integer as it is and cuts a double toward zero, so 2.9 becomes 2. NULL, text and
    // lists yield 0, so callers that care must test for NULL first.
    t.duckdb_get_int64 = [](duckdb_value v) -> int64_t {
        const Cell& c = as<FakeValue>(v)->cell;
        if (auto* i = std::get_if<std::int64_t>(&c)) return *i;
        if (auto* d = std::get_if<double>(&c)) return static_cast<int64_t>(*d);
        return 0;
    };
    t.duckdb_get_double = [](duckdb_value v) -> double {
        const Cell& c = as<FakeValue>(v)->cell;
        if (auto* d = std::get_if<double>(&c)) return *d;
        if (auto* i = std::get_if<std::int64_t>(&c)) return static_cast<double>(*i);
        return 0;
    };
    // Text and integers have a string form here; any other cell gives an empty string, not a null
    // pointer.
    t.duckdb_get_varchar = [](duckdb_value v) -> char* {
        const Cell& c = as<FakeValue>(v)->cell;
        std::string text;
        if (auto* s = std::get_if<std::string>(&c)) text = *s;
        else if (auto* i = std::get_if<std::int64_t>(&c)) text = std::to_string(*i);
        // Allocated with malloc to pair with the free() behind the API's own release function; the
        // extra byte holds the terminator.
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    };
    // List parameters read as having no children, so a caller that loops up to this size does not
    // ask for one.
    t.duckdb_get_list_size = [](duckdb_value) -> idx_t { return 0; };
    t.duckdb_get_list_child = [](duckdb_value, idx_t) -> duckdb_value { return nullptr; };
    t.duckdb_free = [](void* p) { std::free(p); };
    // Chunks and vectors.
    t.duckdb_data_chunk_get_size = [](duckdb_data_chunk c) { return as<FakeChunk>(c)->size; };
    t.duckdb_data_chunk_set_size = [](duckdb_data_chunk c, idx_t n) { as<FakeChunk>(c)->size = n; };
    t.duckdb_data_chunk_get_column_count = [](duckdb_data_chunk c) { return idx_t(as<FakeChunk>(c)->vectors.size()); };
    t.duckdb_data_chunk_get_vector = [](duckdb_data_chunk c, idx_t i) {
        return reinterpret_cast<duckdb_vector>(as<FakeChunk>(c)->vectors.at(i).get());
    };
    t.duckdb_vector_get_data = [](duckdb_vector v) { return static_cast<void*>(as<FakeVector>(v)->data.data()); };
    // Null means that every row is valid, so a reader must check before using the mask. A writer
    // has to ask for a writable mask first and then fetch this pointer.
    t.duckdb_vector_get_validity = [](duckdb_vector v) -> uint64_t* {
        FakeVector* f = as<FakeVector>(v);
        return f->validity.empty() ? nullptr : f->validity.data();
    };
    t.duckdb_vector_ensure_validity_writable = [](duckdb_vector v) { as<FakeVector>(v)->make_validity(); };
    t.duckdb_validity_set_row_invalid = [](uint64_t* validity, idx_t row) {
        validity[row >> 6] &= ~(std::uint64_t{1} << (row & 63));
    };
    t.duckdb_vector_assign_string_element_len = [](duckdb_vector v, idx_t row, const char* text, idx_t len) {
        as<FakeVector>(v)->put_string(row, text, len);
    };
    t.duckdb_list_vector_get_child = [](duckdb_vector v) { return reinterpret_cast<duckdb_vector>(as<FakeVector>(v)->child.get()); };
    t.duckdb_list_vector_get_size = [](duckdb_vector v) { return as<FakeVector>(v)->list_size; };
}

FakeType fake_type(InputColumn::Type t) {
    switch (t) {
    case InputColumn::Type::BigInt: return {DUCKDB_TYPE_BIGINT};
    case InputColumn::Type::Double: return {DUCKDB_TYPE_DOUBLE};
    case InputColumn::Type::Varchar: return {DUCKDB_TYPE_VARCHAR};
    case InputColumn::Type::ListBigInt: return {DUCKDB_TYPE_LIST, DUCKDB_TYPE_BIGINT};
    case InputColumn::Type::ListDouble: return {DUCKDB_TYPE_LIST, DUCKDB_TYPE_DOUBLE};
    case InputColumn::Type::ListVarchar: return {DUCKDB_TYPE_LIST, DUCKDB_TYPE_VARCHAR};
    }
    // Reached just for a value outside the enumerators; it yields the invalid type.
    return {};
}

// Stores one non-list cell. The alternative held by the cell decides what is copied and the
// vector's type is not checked, so the two must agree: the numeric branches assume a width of 8
// bytes.
void put_scalar(FakeVector& v, std::uint64_t row, const Cell& cell) {
    if (std::holds_alternative<std::monostate>(cell)) {
        // The data bytes of a NULL row are left untouched, which for input vectors means zero.
        v.set_null(row);
    } else if (auto* i = std::get_if<std::int64_t>(&cell)) {
        std::memcpy(v.data.data() + row * 8, i, 8);
    } else if (auto* d = std::get_if<double>(&cell)) {
        std::memcpy(v.data.data() + row * 8, d, 8);
    } else if (auto* s = std::get_if<std::string>(&cell)) {
        v.put_string(row, s->data(), s->size());
    } else {
        throw std::logic_error("stand-in host: a list where a single value belongs");
    }
}

template <class T>
void put_list(FakeVector& v, std::uint64_t row, const std::vector<T>& items) {
    // The entry is taken before the items are appended, because the running total is its offset.
    // With [7, 8] then [9], the entries are {0, 2} and {2, 1} and the total ends at 3.
    const duckdb_list_entry entry{v.list_size, items.size()};
    std::memcpy(v.data.data() + row * sizeof entry, &entry, sizeof entry);
    // Items go through the same path as single cells, so long strings inside a list land on the
    // child's heap, not the parent's.
    for (const T& item : items) put_scalar(*v.child, v.list_size++, Cell{item});
}

// Rows [from, to) of the columns as one input chunk.
std::unique_ptr<FakeChunk> make_chunk(const std::vector<InputColumn>& columns, std::uint64_t from, std::uint64_t to) {
    auto chunk = std::make_unique<FakeChunk>();
    chunk->size = to - from;
    // Every column needs at least `to` cells, since they are indexed without a bounds check.
    for (const InputColumn& c : columns) {
        auto v = std::make_unique<FakeVector>(fake_type(c.type), to - from);
        if (v->type.id == DUCKDB_TYPE_LIST) {
            // The items are counted up front because the child's buffer has a fixed size and the
            // later writes are unchecked.
            std::uint64_t items = 0;
            for (std::uint64_t r = from; r < to; ++r)
                std::visit([&](const auto& x) {
                    // Picks out the list alternatives of a cell at compile time. A string also has
                    // size() and begin(), so it is excluded by name; otherwise "abc" would count
                    // as three items.
                    if constexpr (requires { x.size(); x.begin(); } && !std::is_same_v<std::decay_t<decltype(x)>, std::string>)
                        items += x.size();
                }, c.cells[r]);
            v->child = std::make_unique<FakeVector>(FakeType{v->type.child}, items);
        }
        for (std::uint64_t r = from; r < to; ++r) {
            const Cell& cell = c.cells[r];
            const std::uint64_t row = r - from;
            if (v->type.id != DUCKDB_TYPE_LIST || std::holds_alternative<std::monostate>(cell)) {
                if (v->type.id == DUCKDB_TYPE_LIST) {
                    // A NULL list still gets a proper empty entry at the current offset, so code
                    // that reads the entry before the mask sees a length of zero.
                    const duckdb_list_entry empty{v->list_size, 0};
                    std::memcpy(v->data.data() + row * sizeof empty, &empty, sizeof empty);
                }
                put_scalar(*v, row, cell);
            } else if (auto* li = std::get_if<std::vector<std::int64_t>>(&cell)) {
                put_list(*v, row, *li);
            } else if (auto* ld = std::get_if<std::vector<double>>(&cell)) {
                put_list(*v, row, *ld);
            } else if (auto* ls = std::get_if<std::vector<std::string>>(&cell)) {
                put_list(*v, row, *ls);
            }
        }
        chunk->vectors.push_back(std::move(v));
    }
    return chunk;
}

// Renders one result row as text for comparison. Values are copied out with memcpy because the
// buffer is raw bytes, not objects of the type being read.
std::string text_of(const FakeVector& v, std::uint64_t row) {
    if (!v.validity.empty() && ((v.validity[row >> 6] >> (row & 63)) & 1u) == 0) return "NULL";
    const std::uint8_t* p = v.data.data() + row * width_of(v.type.id);
    char buf[64];
    switch (v.type.id) {
    case DUCKDB_TYPE_BOOLEAN: return *p ? "true" : "false";
    case DUCKDB_TYPE_INTEGER: {
        std::int32_t x;
        std::memcpy(&x, p, 4);
        return std::to_string(x);
    }
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_TIMESTAMP: {
        std::int64_t x;
        std::memcpy(&x, p, 8);
        return std::to_string(x);
    }
    case DUCKDB_TYPE_UBIGINT: {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        return std::to_string(x);
    }
    case DUCKDB_TYPE_DOUBLE: {
        double x;
        std::memcpy(&x, p, 8);
        // Seventeen significant digits are enough to tell any two doubles apart, at the price of
        // output such as 0.10000000000000001 for 0.1.
        std::snprintf(buf, sizeof buf, "%.17g", x);
        return buf;
    }
    case DUCKDB_TYPE_HUGEINT: {
        duckdb_hugeint h;
        std::memcpy(&h, p, 16);
        // The upper half carries the sign and the lower half is unsigned, so -5 arrives as upper
        // -1 and lower 2^64 - 5.
        const __int128 x = (static_cast<__int128>(h.upper) << 64) | h.lower;
        // Negating in unsigned arithmetic also works for the smallest value, -2^127, whose
        // magnitude does not fit the signed type.
        unsigned __int128 m = x < 0 ? -static_cast<unsigned __int128>(x) : static_cast<unsigned __int128>(x);
        std::string digits;
        // Digits come out lowest first, hence the insertion at the front. The body runs once even
        // for zero, which gives "0" instead of an empty string.
        do {
            digits.insert(digits.begin(), char('0' + static_cast<int>(m % 10)));
            m /= 10;
        } while (m != 0);
        return (x < 0 ? "-" : "") + digits;
    }
    case DUCKDB_TYPE_VARCHAR: {
        duckdb_string_t s;
        std::memcpy(&s, p, sizeof s);
        // The length sits at the start of both string layouts, so it can be read before knowing
        // which one is in use.
        const std::uint32_t len = s.value.inlined.length;
        return len <= 12 ? std::string(s.value.inlined.inlined, len) : std::string(s.value.pointer.ptr, len);
    }
    default: return "?";
    }
}

// Finds the overload whose parameter types equal the columns exactly, in number, id and list
// element type; there are no implicit casts. The reference points into the registry, so it stays
// good only while nothing more is registered under that name.
const FakeAggregate& find_aggregate(const std::string& name, const std::vector<InputColumn>& columns) {
    auto it = aggregates().find(name);
    if (it != aggregates().end())
        for (const FakeAggregate& a : it->second) {
            if (a.parameters.size() != columns.size()) continue;
            bool same = true;
            for (size_t i = 0; i < columns.size(); ++i) {
                const FakeType want = fake_type(columns[i].type);
                same = same && want.id == a.parameters[i].id && want.child == a.parameters[i].child;
            }
            if (same) return a;
        }
    throw std::logic_error("stand-in host: no aggregate " + name + " for these columns");
}

// Owns the raw memory of the aggregate states in one run. It frees the bytes when the run returns
// but does not call the destroy callback, which is the runner's job.
struct States {
    explicit States(std::uint64_t bytes) : bytes(bytes) {}
    std::uint64_t bytes;
    // Each state has its own block, so growing this vector moves the owning pointers but not the
    // states, and handles given out earlier remain valid.
    std::vector<std::unique_ptr<std::uint8_t[]>> memory;
    duckdb_aggregate_state make(const FakeAggregate& a, FakeInfo& info) {
        memory.push_back(std::make_unique<std::uint8_t[]>(bytes));
        auto state = reinterpret_cast<duckdb_aggregate_state>(memory.back().get());
        a.init(reinterpret_cast<duckdb_function_info>(&info), state);
        return state;
    }
};

} // namespace

void install_stand_in_host() {
    // call_once lets every test call this freely: later calls do nothing, and a concurrent one
    // waits until registration has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        // The table must be filled before registration, which reaches the API through these
        // entries.
        fill_table();
        // The stand-in keeps the API's promise: its state arrays are malloc's
        // blocks of one pointer per row.
        tavix_ext::install_host_allocator(tavix_ext::HostAllocator::system());
        // The register entries of the table ignore their connection argument, so any address can
        // stand for one.
        tavix_ext::register_gpu_sum(reinterpret_cast<duckdb_connection>(&fill_table));
    });
}

// Runs an ungrouped aggregate on the given number of threads: initialise the states, update and
// combine in parallel, then finalize and destroy on the calling thread. The outcome holds either
// an error or a single row.
Outcome run_aggregate(const std::string& name, const std::vector<InputColumn>& columns, int workers,
                      const std::function<void()>& before_finalize) {
    const FakeAggregate& a = find_aggregate(name, columns);
    const std::uint64_t rows = columns.empty() ? 0 : columns[0].cells.size();
    FakeInfo global_info;
    global_info.extra = a.extra;
    States states(a.state_size(reinterpret_cast<duckdb_function_info>(&global_info)));
    duckdb_aggregate_state global = states.make(a, global_info);
    std::vector<duckdb_aggregate_state> locals;
    // Sized once before any thread starts and not resized later, so each worker can hold a
    // reference to its own entry and record errors there without a lock.
    std::vector<FakeInfo> infos(static_cast<size_t>(workers));
    for (FakeInfo& info : infos) {
        info.extra = a.extra;
        locals.push_back(states.make(a, info));
    }
    // Each worker updates its own state over its slice, then combines it into
    // the global state under a lock, as DuckDB's ungrouped aggregates do.
    std::mutex combine_mu;
    std::atomic<bool> failed{false}; // a failed statement stops its other workers
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            FakeInfo& info = infos[static_cast<size_t>(w)];
            // Multiplying before dividing spreads the remainder and makes neighbouring slices meet
            // exactly. Ten rows over three workers give [0, 3), [3, 6) and [6, 10). With fewer
            // rows than workers, some slices are empty and those workers combine a freshly
            // initialised state.
            const std::uint64_t from = rows * static_cast<std::uint64_t>(w) / static_cast<std::uint64_t>(workers);
            const std::uint64_t to = rows * static_cast<std::uint64_t>(w + 1) / static_cast<std::uint64_t>(workers);
            for (std::uint64_t at = from; at < to && !info.error && !failed; at += kChunkRows) {
                const std::uint64_t end = std::min(to, at + kChunkRows);
                // The chunk is freed at the end of each pass, so the update callback must not keep
                // pointers into it after returning.
                auto chunk = make_chunk(columns, at, end);
                // A per-row state array, as DuckDB hands to an update.
                std::vector<duckdb_aggregate_state> per_row(end - at, locals[static_cast<size_t>(w)]);
                a.update(reinterpret_cast<duckdb_function_info>(&info), reinterpret_cast<duckdb_data_chunk>(chunk.get()),
                         per_row.data());
            }
            // Set before waiting for the lock, so that workers still updating stop at their next
            // chunk.
            if (info.error) failed = true;
            std::lock_guard<std::mutex> lock(combine_mu);
            // Checked again under the lock: a worker that failed, or that arrives after another
            // did, leaves the global state alone. Combines that already finished are not undone,
            // but finalize is then skipped.
            if (failed) return;
            duckdb_aggregate_state source = locals[static_cast<size_t>(w)];
            a.combine(reinterpret_cast<duckdb_function_info>(&info), &source, &global, 1);
            if (info.error) failed = true;
        });
    // All workers must be done before their errors are read and before the global state is
    // finalized.
    for (std::thread& t : threads) t.join();
    Outcome out;
    // With several failures the lowest worker index wins, not the earliest in time.
    for (const FakeInfo& info : infos)
        if (info.error && !out.error) out.error = info.error;
    // Gives the test a point where every state is combined but none is finalized; it is skipped
    // when a worker has failed.
    if (!out.error && before_finalize) before_finalize();
    if (!out.error) {
        FakeVector result(a.returns, 1);
        // Asks for one state written at offset 0, which matches the single-row result vector.
        a.finalize(reinterpret_cast<duckdb_function_info>(&global_info), &global,
                   reinterpret_cast<duckdb_vector>(&result), 1, 0);
        if (global_info.error)
            out.error = global_info.error;
        else
            out.rows.push_back({text_of(result, 0)});
    }
    // DuckDB destroys the states of a statement that went through; one that
    // failed frees their memory, most of them without the destroy callback.
    if (!out.error) {
        // Local states are still live after being combined, so they are destroyed together with
        // the global one. An error from finalize also skips this step.
        std::vector<duckdb_aggregate_state> all = locals;
        all.push_back(global);
        a.destroy(all.data(), all.size());
    }
    return out;
}

// Calls a scalar function once on the calling thread, with all rows in a single chunk whatever
// their number. Lookup is by name alone, so the caller must supply columns of the types the
// function expects.
Outcome call_scalar(const std::string& name, const std::vector<InputColumn>& row) {
    auto it = scalars().find(name);
    if (it == scalars().end()) throw std::logic_error("stand-in host: no scalar " + name);
    const FakeScalar& s = it->second;
    FakeInfo info;
    info.extra = s.extra;
    // A call without arguments has no column to take a row count from, so it is evaluated for one
    // row.
    auto chunk = make_chunk(row, 0, row.empty() ? 1 : row[0].cells.size());
    if (row.empty()) chunk->size = 1;
    FakeVector result(s.returns, chunk->size);
    s.function(reinterpret_cast<duckdb_function_info>(&info), reinterpret_cast<duckdb_data_chunk>(chunk.get()),
               reinterpret_cast<duckdb_vector>(&result));
    Outcome out;
    if (info.error)
        out.error = info.error;
    else
        for (std::uint64_t r = 0; r < chunk->size; ++r) out.rows.push_back({text_of(result, r)});
    return out;
}

// Runs a table function on the calling thread through bind, init and repeated calls until an empty
// chunk, and collects every row as text.
Outcome run_table(const std::string& name, const std::vector<Cell>& parameters) {
    auto it = tables().find(name);
    if (it == tables().end()) throw std::logic_error("stand-in host: no table function " + name);
    const FakeTable& t = it->second;
    FakeInfo info;
    info.extra = t.extra;
    info.parameters = parameters;
    Outcome out;
    t.bind(reinterpret_cast<duckdb_bind_info>(&info));
    // Init can read the bind data and the result columns, so it runs after bind and not at all if
    // bind failed.
    if (!info.error) t.init(reinterpret_cast<duckdb_init_info>(&info));
    while (!info.error) {
        // Each call gets a new chunk of size 0 with fresh vectors, so nulls and strings from the
        // last batch cannot leak into the next. A function that leaves the size unset thereby ends
        // the scan.
        FakeChunk chunk;
        for (const auto& [column, type] : info.result_columns)
            chunk.vectors.push_back(std::make_unique<FakeVector>(type, kChunkRows));
        t.function(reinterpret_cast<duckdb_function_info>(&info), reinterpret_cast<duckdb_data_chunk>(&chunk));
        if (info.error || chunk.size == 0) break;
        for (std::uint64_t r = 0; r < chunk.size; ++r) {
            std::vector<std::string> cells;
            for (const auto& v : chunk.vectors) cells.push_back(text_of(*v, r));
            out.rows.push_back(std::move(cells));
        }
    }
    // Released on success and failure alike, in reverse order of creation, so init data goes while
    // the bind data it may refer to still exists.
    if (info.init_delete && info.init_data) info.init_delete(info.init_data);
    if (info.bind_delete && info.bind_data) info.bind_delete(info.bind_data);
    out.error = info.error;
    // Rows gathered before a late error are dropped, so a failed outcome carries no partial
    // result.
    if (out.error) out.rows.clear();
    return out;
}

} // namespace tavix_test

/*
 * Turns a materialised DuckDB result into rows of optional strings, by one of two routes.
 * chunk_readable asks reader_for about each column, and one type without a Reader rules out the
 * chunk route for the whole result. chunk_rows pairs each column with its Reader, walks the chunks
 * and lets cell_text format each valid cell straight from vector memory, while cell_rows asks
 * DuckDB for each cell's text. A caller picks one route per result and has to ask chunk_readable
 * before chunk_rows, which does not test the types again.
 */
#include "client/result_text.hpp"

#include <charconv>
#include <cstdint>

namespace tavix::client {

namespace {

// How a column's cells become text.
enum class Reader { I8, I16, I32, I64, U8, U16, U32, U64, I128, U128, Varchar, Cast };

// The list of types the chunk route accepts. A type mapped to Reader::Cast needs its own case in
// cast_value, which treats whatever it does not recognise as DECIMAL.
std::optional<Reader> reader_for(duckdb_type type) {
    switch (type) {
    case DUCKDB_TYPE_TINYINT: return Reader::I8;
    case DUCKDB_TYPE_SMALLINT: return Reader::I16;
    case DUCKDB_TYPE_INTEGER: return Reader::I32;
    case DUCKDB_TYPE_BIGINT: return Reader::I64;
    case DUCKDB_TYPE_UTINYINT: return Reader::U8;
    case DUCKDB_TYPE_USMALLINT: return Reader::U16;
    case DUCKDB_TYPE_UINTEGER: return Reader::U32;
    case DUCKDB_TYPE_UBIGINT: return Reader::U64;
    case DUCKDB_TYPE_HUGEINT: return Reader::I128;
    case DUCKDB_TYPE_UHUGEINT: return Reader::U128;
    case DUCKDB_TYPE_VARCHAR: return Reader::Varchar;
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_DECIMAL: return Reader::Cast;
    default: return std::nullopt;
    }
}

template <class T>
std::string integer_text(T v) {
    // A 64-bit integer takes at most 20 characters, sign included, so to_chars has room. It writes
    // no terminator, which is why the string is built up to the end pointer. 8-bit types print as
    // numbers here, not as characters.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

std::string unsigned128_text(unsigned __int128 v) {
    if (v <= UINT64_MAX) return integer_text(static_cast<std::uint64_t>(v)); // most sums: no 128-bit division
    // The largest value has 39 digits. They come out lowest first, so the buffer is filled from
    // its end.
    char buf[40];
    char* at = buf + sizeof buf;
    do {
        *--at = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(at, buf + sizeof buf);
}

std::string hugeint_text(duckdb_hugeint h) {
    // The upper half goes through uint64_t so that its bits move up unchanged. With upper -1 and
    // lower 2^64 - 1, v is -1, the magnitude is ~v + 1 = 1 and the text is "-1".
    const __int128 v = static_cast<__int128>(static_cast<unsigned __int128>(static_cast<std::uint64_t>(h.upper)) << 64 |
                                             h.lower);
    // The magnitude as unsigned: the lowest value has no positive counterpart.
    const unsigned __int128 magnitude = v < 0 ? ~static_cast<unsigned __int128>(v) + 1 : static_cast<unsigned __int128>(v);
    std::string text = unsigned128_text(magnitude);
    if (v < 0) text.insert(text.begin(), '-');
    return text;
}

// DuckDB's own text of one value, by its cast to VARCHAR.
std::string cast_text(duckdb_value value) {
    // Takes over the value: both it and the text DuckDB allocated are released here, so a caller
    // passes a fresh value and must not destroy it.
    char* text = duckdb_get_varchar(value);
    std::string out = text != nullptr ? text : "";
    duckdb_free(text);
    duckdb_destroy_value(&value);
    return out;
}

struct Column {
    Reader reader;
    duckdb_type type;
    // Filled for DECIMAL columns alone, once per result, so that no cell has to look up the
    // logical type.
    std::uint8_t width = 0, scale = 0;
    duckdb_type decimal_storage = DUCKDB_TYPE_INVALID;
};

duckdb_value cast_value(const Column& c, const void* data, idx_t row) {
    switch (c.type) {
    case DUCKDB_TYPE_BOOLEAN: return duckdb_create_bool(static_cast<const bool*>(data)[row]);
    case DUCKDB_TYPE_FLOAT: return duckdb_create_float(static_cast<const float*>(data)[row]);
    case DUCKDB_TYPE_DOUBLE: return duckdb_create_double(static_cast<const double*>(data)[row]);
    case DUCKDB_TYPE_DATE: return duckdb_create_date(static_cast<const duckdb_date*>(data)[row]);
    case DUCKDB_TYPE_TIMESTAMP: return duckdb_create_timestamp(static_cast<const duckdb_timestamp*>(data)[row]);
    default: break;
    }
    // DECIMAL, stored in the narrowest integer its width allows.
    __int128 v = 0;
    // The unscaled integer is sign-extended to 128 bits whatever its storage, because
    // duckdb_decimal takes both halves: DECIMAL(4,2) -1.50 is the SMALLINT -150, giving lower 2^64
    // - 150 and upper -1.
    switch (c.decimal_storage) {
    case DUCKDB_TYPE_SMALLINT: v = static_cast<const std::int16_t*>(data)[row]; break;
    case DUCKDB_TYPE_INTEGER: v = static_cast<const std::int32_t*>(data)[row]; break;
    case DUCKDB_TYPE_BIGINT: v = static_cast<const std::int64_t*>(data)[row]; break;
    default: {
        const duckdb_hugeint h = static_cast<const duckdb_hugeint*>(data)[row];
        v = static_cast<__int128>(static_cast<unsigned __int128>(static_cast<std::uint64_t>(h.upper)) << 64 | h.lower);
    }
    }
    duckdb_decimal d;
    d.width = c.width;
    d.scale = c.scale;
    d.value.lower = static_cast<std::uint64_t>(v);
    d.value.upper = static_cast<std::int64_t>(v >> 64);
    return duckdb_create_decimal(d);
}

std::string cell_text(const Column& c, void* data, idx_t row) {
    switch (c.reader) {
    case Reader::I8: return integer_text(static_cast<const std::int8_t*>(data)[row]);
    case Reader::I16: return integer_text(static_cast<const std::int16_t*>(data)[row]);
    case Reader::I32: return integer_text(static_cast<const std::int32_t*>(data)[row]);
    case Reader::I64: return integer_text(static_cast<const std::int64_t*>(data)[row]);
    case Reader::U8: return integer_text(static_cast<const std::uint8_t*>(data)[row]);
    case Reader::U16: return integer_text(static_cast<const std::uint16_t*>(data)[row]);
    case Reader::U32: return integer_text(static_cast<const std::uint32_t*>(data)[row]);
    case Reader::U64: return integer_text(static_cast<const std::uint64_t*>(data)[row]);
    case Reader::I128: return hugeint_text(static_cast<const duckdb_hugeint*>(data)[row]);
    case Reader::U128: {
        const duckdb_uhugeint h = static_cast<const duckdb_uhugeint*>(data)[row];
        return unsigned128_text(static_cast<unsigned __int128>(h.upper) << 64 | h.lower);
    }
    case Reader::Varchar: {
        // Short strings lie inside the duckdb_string_t itself, so the pointer must refer to the
        // element in the vector. Passing the length keeps zero bytes within a string.
        duckdb_string_t* s = static_cast<duckdb_string_t*>(data) + row;
        return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
    }
    case Reader::Cast: return cast_text(cast_value(c, data, row));
    }
    return "";
}

} // namespace

bool chunk_readable(duckdb_result& result) {
    const idx_t columns = duckdb_column_count(&result);
    for (idx_t c = 0; c < columns; ++c)
        if (!reader_for(duckdb_column_type(&result, c))) return false;
    return true;
}

TextRows chunk_rows(duckdb_result& result) {
    const idx_t n_columns = duckdb_column_count(&result);
    std::vector<Column> columns;
    for (idx_t c = 0; c < n_columns; ++c) {
        Column col{*reader_for(duckdb_column_type(&result, c)), duckdb_column_type(&result, c)};
        if (col.type == DUCKDB_TYPE_DECIMAL) {
            // The logical type is a handle this function owns, so it is destroyed once width,
            // scale and storage are read.
            duckdb_logical_type type = duckdb_column_logical_type(&result, c);
            col.width = duckdb_decimal_width(type);
            col.scale = duckdb_decimal_scale(type);
            col.decimal_storage = duckdb_decimal_internal_type(type);
            duckdb_destroy_logical_type(&type);
        }
        columns.push_back(col);
    }
    TextRows rows;
    rows.reserve(duckdb_row_count(&result)); // no regrowth over a million rows
    const idx_t chunks = duckdb_result_chunk_count(result);
    for (idx_t k = 0; k < chunks; ++k) {
        duckdb_data_chunk chunk = duckdb_result_get_chunk(result, k);
        if (chunk == nullptr) continue;
        const idx_t size = duckdb_data_chunk_get_size(chunk);
        // These pointers belong to the chunk and are fetched once per chunk, not per cell. They
        // die with it, so each cell must be copied into its string before the chunk is destroyed
        // below.
        std::vector<void*> data(n_columns);
        std::vector<std::uint64_t*> validity(n_columns);
        for (idx_t c = 0; c < n_columns; ++c) {
            duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
            data[c] = duckdb_vector_get_data(vector);
            validity[c] = duckdb_vector_get_validity(vector);
        }
        // Row by row: each row's cells written once, where they stay.
        for (idx_t r = 0; r < size; ++r) {
            std::vector<std::optional<std::string>>& row = rows.emplace_back();
            row.reserve(n_columns);
            for (idx_t c = 0; c < n_columns; ++c) {
                // A null validity mask means the vector holds no NULLs, so the pointer is tested
                // before the mask is read.
                if (validity[c] == nullptr || duckdb_validity_row_is_valid(validity[c], r))
                    row.emplace_back(cell_text(columns[c], data[c], r));
                else
                    row.emplace_back();
            }
        }
        duckdb_destroy_data_chunk(&chunk);
    }
    return rows;
}

TextRows cell_rows(duckdb_result& result) {
    const idx_t columns = duckdb_column_count(&result);
    const idx_t n = duckdb_row_count(&result);
    TextRows rows;
    rows.reserve(n);
    for (idx_t r = 0; r < n; ++r) {
        std::vector<std::optional<std::string>> row;
        row.reserve(columns);
        for (idx_t c = 0; c < columns; ++c) {
            // NULL is asked about first: a null text pointer below becomes an empty string, so a
            // NULL cell would otherwise look like empty text.
            if (duckdb_value_is_null(&result, c, r)) {
                row.emplace_back(std::nullopt);
                continue;
            }
            char* text = duckdb_value_varchar(&result, c, r);
            row.emplace_back(text != nullptr ? std::string(text) : std::string());
            duckdb_free(text);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace tavix::client

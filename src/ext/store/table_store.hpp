#pragma once
// Per-table column stores: a table's columns uploaded individually, aligned
// by row id, and served as views to sets named by the table's identity tags.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/resident_column.hpp"
#include "ext/host/host_api.hpp"
#include "ext/store/resident_set.hpp"

namespace tavix_ext {

class ResidentContext;
struct UploadBuf;

struct StoreColumn {
    std::string name; // as written in the store tag, "k#" prefix included
    std::shared_ptr<tavix::ResidentColumn> column;
    bool is_string = false;
    std::shared_ptr<const StringDict> dict;
    std::int64_t uploaded_at = 0;
    std::atomic<std::int64_t> last_used_at{0};
};

class TableStore {
public:
    std::string key; // "tavix:v1:<catalog>:<schema>:<table>:<table_oid>"
    std::string catalog, schema, table;
    std::int64_t table_oid = -1;
    std::uint64_t rows = 0;
    std::uint64_t epoch = 0;
    std::unordered_map<std::string, std::shared_ptr<StoreColumn>> columns;
};

// The buffered rows of gpu_upload_columns, placed in row-id order when they
// did not arrive so, uploaded and stored; the rows.
std::uint64_t finish_upload_columns(ResidentContext& ctx, UploadBuf& buf, const std::string& fn);

void register_column_store(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);
void register_drop_column(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);
void register_store_columns_table(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);

} // namespace tavix_ext

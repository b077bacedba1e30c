// dm_duckdb: DuckDB's C API, loaded at run time from the shared library that DuckDB's Node.js
// package ships (libduckdb.so, installed by scripts/setup-kcf-reader.sh), for dm_kcf import's
// reader of Parquet and JSON files (dm_kcf_duckdb_import.h).
//
// No header ships with that library and none is copied here: the declarations below are this
// project's own, of just the functions and types the reader uses, written from DuckDB's public C
// API documentation (the same functions and type numbers that
// @duckdb/node-bindings/duckdb.d.ts lists). Handles are opaque pointers. duckdb_result is six
// 8-byte fields that only the library reads and writes: it is allocated here, zeroed, and passed
// by address (by value to duckdb_fetch_chunk). A VARCHAR cell (duckdb_string_t) is 16 bytes: a
// u32 length, then the text itself when it has at most 12 bytes, else a 4-byte prefix and a
// pointer to the text. A result's chunks are flat vectors: cells one after the other, and a
// validity mask of 64-bit words (null when every row has a value).
//
// dm_duckdb_library loads the library (platform::dm_shared_library), checks that
// duckdb_library_version() starts with "v1." and looks up every function of the list below at
// once: a library that lacks one is refused, naming it. dm_duckdb_connection opens an in-memory
// database with the settings given and one connection to it; dm_duckdb_result and
// dm_duckdb_chunk own what the library returns and give it back on destruction.
//
// Errors: std::runtime_error with the library's message (its first line) or naming what is
// missing.
//
// Thread safety: DuckDB's own; the reader uses one connection on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qel/dm/platform/dm_shared_library.h"

namespace qel::dm::kcf {

namespace duckdb_c {

using idx_t = uint64_t;
using duckdb_state = int32_t;  // 0 success, 1 error
using duckdb_type = int32_t;   // DUCKDB_TYPE_* (see dm_duckdb_type)
struct database_tag;
struct connection_tag;
struct config_tag;
struct data_chunk_tag;
struct vector_tag;
using duckdb_database = database_tag*;
using duckdb_connection = connection_tag*;
using duckdb_config = config_tag*;
using duckdb_data_chunk = data_chunk_tag*;
using duckdb_vector = vector_tag*;

struct duckdb_result {
    uint64_t fields[6] = {};
};
static_assert(sizeof(duckdb_result) == 48);

union duckdb_string_t {
    struct {
        uint32_t length;
        char prefix[4];
        const char* ptr;
    } pointer;
    struct {
        uint32_t length;
        char inlined[12];
    } inlined;
};
static_assert(sizeof(duckdb_string_t) == 16);

struct duckdb_hugeint {
    uint64_t lower;
    int64_t upper;
};
static_assert(sizeof(duckdb_hugeint) == 16);

}  // namespace duckdb_c

// The type numbers the reader tells apart (DuckDB's DUCKDB_TYPE_*).
enum class dm_duckdb_type : int32_t {
    boolean = 1,
    tinyint = 2,
    smallint = 3,
    integer = 4,
    bigint = 5,
    utinyint = 6,
    usmallint = 7,
    uinteger = 8,
    ubigint = 9,
    float_ = 10,
    double_ = 11,
    timestamp = 12,
    date = 13,
    hugeint = 16,
    varchar = 17,
    decimal = 19,
    timestamp_s = 20,
    timestamp_ms = 21,
    timestamp_ns = 22,
    enum_ = 23,
    timestamp_tz = 31,
    uhugeint = 32,
};

// The functions used: return type, name, parameters.
#define DM_DUCKDB_FUNCTIONS(X)                                                                \
    X(const char*, duckdb_library_version, ())                                                \
    X(duckdb_c::duckdb_state, duckdb_create_config, (duckdb_c::duckdb_config*))               \
    X(duckdb_c::duckdb_state, duckdb_set_config,                                              \
      (duckdb_c::duckdb_config, const char*, const char*))                                    \
    X(void, duckdb_destroy_config, (duckdb_c::duckdb_config*))                                \
    X(duckdb_c::duckdb_state, duckdb_open_ext,                                                \
      (const char*, duckdb_c::duckdb_database*, duckdb_c::duckdb_config, char**))             \
    X(void, duckdb_close, (duckdb_c::duckdb_database*))                                       \
    X(duckdb_c::duckdb_state, duckdb_connect,                                                 \
      (duckdb_c::duckdb_database, duckdb_c::duckdb_connection*))                              \
    X(void, duckdb_disconnect, (duckdb_c::duckdb_connection*))                                \
    X(void, duckdb_free, (void*))                                                             \
    X(duckdb_c::duckdb_state, duckdb_query,                                                   \
      (duckdb_c::duckdb_connection, const char*, duckdb_c::duckdb_result*))                   \
    X(void, duckdb_destroy_result, (duckdb_c::duckdb_result*))                                \
    X(const char*, duckdb_result_error, (duckdb_c::duckdb_result*))                           \
    X(duckdb_c::idx_t, duckdb_column_count, (duckdb_c::duckdb_result*))                       \
    X(const char*, duckdb_column_name, (duckdb_c::duckdb_result*, duckdb_c::idx_t))           \
    X(duckdb_c::duckdb_type, duckdb_column_type, (duckdb_c::duckdb_result*, duckdb_c::idx_t)) \
    X(duckdb_c::duckdb_data_chunk, duckdb_fetch_chunk, (duckdb_c::duckdb_result))             \
    X(void, duckdb_destroy_data_chunk, (duckdb_c::duckdb_data_chunk*))                        \
    X(duckdb_c::idx_t, duckdb_data_chunk_get_size, (duckdb_c::duckdb_data_chunk))             \
    X(duckdb_c::duckdb_vector, duckdb_data_chunk_get_vector,                                  \
      (duckdb_c::duckdb_data_chunk, duckdb_c::idx_t))                                         \
    X(void*, duckdb_vector_get_data, (duckdb_c::duckdb_vector))                               \
    X(uint64_t*, duckdb_vector_get_validity, (duckdb_c::duckdb_vector))

struct dm_duckdb_api {
#define DM_DUCKDB_POINTER(result, name, params) result(*name) params = nullptr;
    DM_DUCKDB_FUNCTIONS(DM_DUCKDB_POINTER)
#undef DM_DUCKDB_POINTER
};

class dm_duckdb_library {
  public:
    // Loads the library at path; throws std::runtime_error when it cannot be loaded, is not
    // DuckDB 1.x or lacks a function.
    explicit dm_duckdb_library(const std::string& path);

    const dm_duckdb_api& api() const { return api_; }
    const std::string& version() const { return version_; }

  private:
    platform::dm_shared_library library_;
    dm_duckdb_api api_;
    std::string version_;
};

// One chunk of a result; empty (false) after the last.
class dm_duckdb_chunk {
  public:
    dm_duckdb_chunk(const dm_duckdb_api& api, duckdb_c::duckdb_data_chunk chunk)
        : api_(&api), chunk_(chunk) {}
    ~dm_duckdb_chunk();
    dm_duckdb_chunk(dm_duckdb_chunk&& other) noexcept
        : api_(other.api_), chunk_(std::exchange(other.chunk_, nullptr)) {}
    dm_duckdb_chunk& operator=(dm_duckdb_chunk&&) = delete;

    explicit operator bool() const { return chunk_ != nullptr; }
    size_t size() const { return api_->duckdb_data_chunk_get_size(chunk_); }
    // Column c's cells, and its validity mask (null: every row has a value).
    const void* data(size_t c) const {
        return api_->duckdb_vector_get_data(api_->duckdb_data_chunk_get_vector(chunk_, c));
    }
    const uint64_t* validity(size_t c) const {
        return api_->duckdb_vector_get_validity(api_->duckdb_data_chunk_get_vector(chunk_, c));
    }
    bool valid(size_t c, size_t row) const {
        const uint64_t* mask = validity(c);
        return mask == nullptr || (mask[row / 64] >> (row % 64) & 1);
    }
    // The text of row `row` of a VARCHAR column.
    std::string text(size_t c, size_t row) const;

  private:
    const dm_duckdb_api* api_;
    duckdb_c::duckdb_data_chunk chunk_;
};

class dm_duckdb_result {
  public:
    explicit dm_duckdb_result(const dm_duckdb_api& api) : api_(&api) {}
    ~dm_duckdb_result();
    dm_duckdb_result(dm_duckdb_result&& other) noexcept;
    dm_duckdb_result& operator=(dm_duckdb_result&&) = delete;

    size_t column_count() { return api_->duckdb_column_count(&result_); }
    std::string column_name(size_t c) { return api_->duckdb_column_name(&result_, c); }
    dm_duckdb_type column_type(size_t c) {
        return static_cast<dm_duckdb_type>(api_->duckdb_column_type(&result_, c));
    }
    // The next chunk with rows, or an empty one after the last.
    dm_duckdb_chunk next_chunk();

    duckdb_c::duckdb_result* get() { return &result_; }

  private:
    const dm_duckdb_api* api_;
    duckdb_c::duckdb_result result_;
    bool owned_ = true;
};

class dm_duckdb_connection {
  public:
    // An in-memory database opened with `settings` (name, value), and a connection to it.
    dm_duckdb_connection(const dm_duckdb_library& library,
                         const std::vector<std::pair<std::string, std::string>>& settings);
    ~dm_duckdb_connection();
    dm_duckdb_connection(const dm_duckdb_connection&) = delete;
    dm_duckdb_connection& operator=(const dm_duckdb_connection&) = delete;

    // Runs sql and holds its whole result (materialised); throws with DuckDB's message.
    dm_duckdb_result query(const std::string& sql);

  private:
    const dm_duckdb_api& api_;
    duckdb_c::duckdb_database database_ = nullptr;
    duckdb_c::duckdb_connection connection_ = nullptr;
};

}  // namespace qel::dm::kcf

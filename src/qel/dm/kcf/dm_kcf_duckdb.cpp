// dm_duckdb: loading DuckDB's library and owning what its C API hands out (see the header).
#include "qel/dm/kcf/dm_kcf_duckdb.h"

#include <stdexcept>
#include <string_view>

namespace qel::dm::kcf {

namespace {

// The first line of a message of DuckDB's (some add the query and a marker on further lines).
std::string first_line(const char* message, const char* otherwise) {
    // An empty message counts as none, so the exception text is never blank.
    if (message == nullptr || *message == 0) return otherwise;
    const std::string_view text(message);
    return std::string(text.substr(0, text.find('\n')));
}

template <class F>
void look_up(const platform::dm_shared_library& library, const char* name, F& pointer) {
    // F is deduced from the field of dm_duckdb_api, so the symbol takes the type declared in the
    // header's list; nothing checks it against the library.
    pointer = reinterpret_cast<F>(library.find_symbol(name));
    if (pointer == nullptr) {
        throw std::runtime_error(library.path() + " lacks DuckDB's function " + name +
                                 " (not DuckDB's library, or another version's)");
    }
}

}  // namespace

dm_duckdb_library::dm_duckdb_library(const std::string& path) : library_(path) {
    // The version first: another major version may lack functions, and its name says more.
    look_up(library_, "duckdb_library_version", api_.duckdb_library_version);
    const char* version = api_.duckdb_library_version();
    version_ = version != nullptr ? version : "";
    // A prefix test including the dot: "v1.2.0" passes, "v10.0.0" does not.
    if (version_.rfind("v1.", 0) != 0) {
        throw std::runtime_error(path + " is DuckDB " + (version_.empty() ? "?" : version_) +
                                 "; dm_kcf reads through DuckDB 1.x");
    }
// Expands to one look_up per entry of the list, so a function added there is loaded and checked
// without a change here.
#define DM_DUCKDB_LOOK_UP(result, name, params) look_up(library_, #name, api_.name);
    DM_DUCKDB_FUNCTIONS(DM_DUCKDB_LOOK_UP)
#undef DM_DUCKDB_LOOK_UP
}

dm_duckdb_chunk::~dm_duckdb_chunk() {
    // A chunk that was moved from holds null and gives nothing back.
    if (chunk_ != nullptr) api_->duckdb_destroy_data_chunk(&chunk_);
}

std::string dm_duckdb_chunk::text(size_t c, size_t row) const {
    const auto* cells = static_cast<const duckdb_c::duckdb_string_t*>(data(c));
    const duckdb_c::duckdb_string_t& cell = cells[row];
    // The length lies at the same place in both forms of the union, so it can be read before the
    // form is known: 12 bytes are still inline, 13 are behind the pointer. The copy outlives the
    // chunk. The validity mask is not consulted here.
    const uint32_t length = cell.inlined.length;
    return length <= sizeof cell.inlined.inlined ? std::string(cell.inlined.inlined, length)
                                                 : std::string(cell.pointer.ptr, length);
}

// The six fields are copied, so ownership must leave other, or the library's result would be
// destroyed twice.
dm_duckdb_result::dm_duckdb_result(dm_duckdb_result&& other) noexcept
    : api_(other.api_), result_(other.result_), owned_(std::exchange(other.owned_, false)) {}

dm_duckdb_result::~dm_duckdb_result() {
    if (owned_) api_->duckdb_destroy_result(&result_);
}

dm_duckdb_chunk dm_duckdb_result::next_chunk() {
    for (;;) {
        dm_duckdb_chunk chunk(*api_, api_->duckdb_fetch_chunk(result_));
        // The null test comes first because size() needs a real chunk. A chunk without rows is
        // destroyed at the end of its turn, so callers can take a false chunk as the end.
        if (!chunk || chunk.size() > 0) return chunk;
    }
}

// Keeps a reference to the library's function table, so the library object must outlive the
// connection.
dm_duckdb_connection::dm_duckdb_connection(
    const dm_duckdb_library& library,
    const std::vector<std::pair<std::string, std::string>>& settings)
    : api_(library.api()) {
    duckdb_c::duckdb_config config = nullptr;
    if (api_.duckdb_create_config(&config) != 0) {
        throw std::runtime_error("DuckDB cannot make a configuration");
    }
    for (const auto& [name, value] : settings) {
        if (api_.duckdb_set_config(config, name.c_str(), value.c_str()) != 0) {
            // The configuration has no owning class and must be released by hand on each way out.
            api_.duckdb_destroy_config(&config);
            throw std::runtime_error("DuckDB refuses the setting " + name + "=" + value);
        }
    }
    char* error = nullptr;
    const duckdb_c::duckdb_state opened =
        api_.duckdb_open_ext(":memory:", &database_, config, &error);
    api_.duckdb_destroy_config(&config);
    if (opened != 0) {
        // The message is copied before DuckDB's buffer is freed.
        const std::string message = first_line(error, "DuckDB cannot open a database");
        if (error != nullptr) api_.duckdb_free(error);
        throw std::runtime_error(message);
    }
    if (api_.duckdb_connect(database_, &connection_) != 0) {
        // A constructor that throws gets no destructor call, so the open database is closed here.
        api_.duckdb_close(&database_);
        throw std::runtime_error("DuckDB cannot connect to its database");
    }
}

dm_duckdb_connection::~dm_duckdb_connection() {
    // The connection goes before the database it belongs to.
    api_.duckdb_disconnect(&connection_);
    api_.duckdb_close(&database_);
}

dm_duckdb_result dm_duckdb_connection::query(const std::string& sql) {
    dm_duckdb_result result(api_);
    if (api_.duckdb_query(connection_, sql.c_str(), result.get()) != 0) {
        // The error text belongs to result, which is destroyed as the exception leaves; first_line
        // has copied it by then.
        throw std::runtime_error(
            first_line(api_.duckdb_result_error(result.get()), "DuckDB failed a query"));
    }
    return result;
}

}  // namespace qel::dm::kcf

// dm_typed_columns_writer: writes a column file (and the description of its time columns) from
// typed columns handed over in chunks: the one home of the rules by which dm_kcf import turns
// Parquet, Arrow IPC and JSON columns into a column file. Its two feeders are the typed stream of
// the Node.js Arrow reader (dm_kcf_typed_stream.h) and the in-process DuckDB reader of Parquet and
// JSON files (dm_kcf_duckdb_import.h).
//
// The columns are described first (add_column, in file order), then open() creates the file and
// write_chunk() takes the rows, in chunks, and finish() completes it. Each chunk gives per column
// its validity bits (bit r % 8 of byte r / 8 set: row r has a value; null: every row has one;
// DuckDB's validity masks of 64-bit words are the same bits on a little-endian machine) and its
// cells, read where they lie: i32 (int), f64 (real, time: seconds since 1970-01-01 UTC), i32
// dictionary id (category, texts that may be times). The cells go to the file row by row through
// one buffer of a chunk's rows; nothing else of a chunk is copied.
//
// A cell without a value is a missing value (for category: the empty text, added to the
// dictionary when it is not there; for texts that may be times: a missing value). The chunks'
// rows must add up to the row count given at the start.
//
// Time columns are stored as double_t and listed with their forms in the result's sidecar (rows
// and bytes of the written file too), which the caller writes beside the column file
// (dm_kcf_sidecar.h). Texts that may be times (JSON has no time type) follow the CSV import's
// rule: a time column when every non-empty text is an ISO date or date-time (dm_kcf_iso_time.h)
// of one and the same form that comes back unchanged from its seconds, else category. Forced,
// every non-empty text must be a time text (else an error naming it); the form is written_form's
// (dm_kcf_iso_time.h) over the distinct texts, as the CSV import's over its cells.
//
// Texts: a NUL byte in a name or text is an error, and so is a line break unless
// options.newline_replacement is set, which then stands for every CR LF, LF or CR inside
// category texts (entries made equal by it become one). Texts that code page 932 cannot hold
// exactly are stored with "?" for the characters they lack and reported as warnings.
//
// Errors: dm_typed_stream_error (columns or chunks that break these rules), dm_exception
// DM_SYS_FAILED_CREATING_FILE (the output cannot be written). A writer destroyed after open()
// without a successful finish() removes the output file. Memory holds the dictionaries and one
// chunk's rows.
//
// Thread safety: one writer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/kcf/dm_kcf_import_texts.h"
#include "qel/dm/kcf/dm_kcf_iso_time.h"
#include "qel/dm/kcf/dm_kcf_ostream.h"
#include "qel/dm/kcf/dm_kcf_sidecar.h"

namespace qel::dm::kcf {

struct dm_typed_stream_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The kinds of column (their numbers are the typed stream's).
enum class dm_typed_stream_kind : uint8_t {
    int_cells = 1,
    real_cells = 2,
    time_cells = 3,
    category_cells = 4,
    maybe_time_texts = 5
};

struct dm_typed_column {
    std::string name;
    dm_typed_stream_kind kind = dm_typed_stream_kind::int_cells;
    dm_iso_time_form form;             // time_cells
    std::vector<std::string> entries;  // category_cells, maybe_time_texts: the dictionary
    bool forced_time = false;          // maybe_time_texts: stored as time whatever its texts
};

// One column's part of a chunk (see the header).
struct dm_typed_cells {
    const unsigned char* validity = nullptr;
    const void* cells = nullptr;
};

struct dm_typed_stream_options {
    std::optional<std::string> newline_replacement;
    // Called now and then while writing cells: rows written, rows in all.
    std::function<void(uint64_t done, uint64_t total)> progress;
    // Opens the output file; empty for the real file system.
    dm_kcf_file_opener opener;
};

struct dm_typed_stream_result {
    size_t row_num = 0;
    std::vector<dm_kcf_file_writer::column_header> columns;
    std::vector<size_t> category_nums;  // dictionary size per column (0 for numbers)
    dm_kcf_sidecar sidecar;             // the time columns; rows and bytes of the written file
    std::vector<std::string> warnings;
};

class dm_typed_columns_writer {
  public:
    // Throws dm_typed_stream_error when row_num is more than a column file can hold.
    dm_typed_columns_writer(uint64_t row_num, std::string kcf_path,
                            const dm_typed_stream_options& options);
    ~dm_typed_columns_writer();

    dm_typed_columns_writer(const dm_typed_columns_writer&) = delete;
    dm_typed_columns_writer& operator=(const dm_typed_columns_writer&) = delete;

    // The next column: checks its name and texts, makes its dictionary, decides what texts that
    // may be times become.
    void add_column(dm_typed_column column);
    // Bytes of one cell of column c as write_chunk reads it (4 or 8).
    size_t cell_bytes(size_t c) const;
    // Creates the file and writes its header.
    void open();
    // Rows still to come.
    uint64_t rows_left() const { return row_num_ - done_; }
    // rows > 0 rows; cells holds one entry per column.
    void write_chunk(uint32_t rows, const dm_typed_cells* cells);
    // Checks the row count, writes the dictionaries and closes the file.
    dm_typed_stream_result finish();

  private:
    struct column_out;

    uint64_t row_num_;
    std::string kcf_path_;
    dm_typed_stream_options options_;
    dm_typed_stream_result result_;
    dm_import_warnings warn_;
    std::vector<column_out> columns_;
    size_t row_bytes_ = 0;
    std::vector<char> rows_;
    std::optional<dm_kcf_ostream> out_;
    bool finished_ = false;
    uint64_t done_ = 0;
    uint64_t next_report_ = 0;
};

}  // namespace qel::dm::kcf
